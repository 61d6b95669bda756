#include "Server/L_TP_Reactor.h"

void L_TP_Reactor::clear_dispatch_mask(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  if (ACE_BIT_ENABLED(mask, ACE_Event_Handler::READ_MASK) || ACE_BIT_ENABLED(mask, ACE_Event_Handler::ACCEPT_MASK))
    ready_set_.rd_mask_.clr_bit(handle);
  if (ACE_BIT_ENABLED(mask, ACE_Event_Handler::WRITE_MASK) || ACE_BIT_ENABLED(mask, ACE_Event_Handler::CONNECT_MASK))
    ready_set_.wr_mask_.clr_bit(handle);
  if (ACE_BIT_ENABLED(mask, ACE_Event_Handler::EXCEPT_MASK)) ready_set_.ex_mask_.clr_bit(handle);
}
