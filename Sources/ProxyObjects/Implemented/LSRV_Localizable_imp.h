// LSRV_Localizable_imp: the localisation part of the database, table, string and text field
// remote objects, over the kernel object's drel::I_Localizable (interface id 1004). It takes
// no code of its own: every code goes to the generated stub, whose codes without a handler
// end, like any code no part takes, in the "Wrong request" error. A part whose object has no
// localisation interface (null) takes no code.
//
// Used in its session's requests' locked parts, with the server and kernel locks held; the
// stub's handlers assert the kernel lock.
#pragma once
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Localizable.h"

class LSRV_Localizable_imp : public drel::LSRV_Gen_Localizable {
 public:
  using drel::LSRV_Gen_Localizable::LSRV_Gen_Localizable;
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override {
    return mKernel && drel::LSRV_Gen_Localizable::ExecuteCommand(request, reply);
  }
};
