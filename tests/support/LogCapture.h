// ACE's log of the calling thread, collected in memory while a LogCapture lives, every
// priority included.
#pragma once
#include <ace/Log_Msg.h>

#include <sstream>
#include <string>

// ACE's log of this thread, collected while the object lives.
class LogCapture {
 public:
  LogCapture() {
    ACE_LOG_MSG->msg_ostream(&mText, 0);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::OSTREAM);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    mOldMask = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS);
    ACE_LOG_MSG->priority_mask(~0u, ACE_Log_Msg::PROCESS);
  }
  ~LogCapture() {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::OSTREAM);
    ACE_LOG_MSG->msg_ostream(nullptr, 0);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
    ACE_LOG_MSG->priority_mask(mOldMask, ACE_Log_Msg::PROCESS);
  }
  std::string text() const { return mText.str(); }

 private:
  std::ostringstream mText;
  unsigned long mOldMask = 0;
};
