// The Diagnose command of field and link objects (their LSRV_Field_imp and LSRV_Link_imp
// parts): i16 level, bool send report -> bool result, then, when send report was true, the
// kernel's report as one file-data parameter, whatever the client's protocol version. The
// report goes through a new temporary file ("LServer") that is gone when the command ends,
// also when the kernel raises.
#pragma once
#include <functional>

#include "LShared/Location.h"
#include "LShared/Packet.h"
#include "LShared/String.h"
#include "ProxyObjects/Generated/LSRV_Gen_Stub.h"
#include "ProxyObjects/Generated/LSRV_StubContext.h"

// Requires the kernel lock: the kernel writes the report under it; the report is read into
// the reply with the locks let go (the rows' unlocks: on the session's own thread). Logs "%D (TID %t): (UID %d) <word> '<name>'
// Diagnose." at notice level (name read only then); diagnose is the kernel's call with the
// report's location (null: no report) and the level. Kernel errors pass out unopened.
void LSRV_RunDiagnose(LSRV_StubContext* session, const char* word, const std::function<drel::String()>& name,
                      const std::function<bool(const drel::smart_ptr<drel::I_Location>&, drel::lint32)>& diagnose,
                      drel::I_PacketRcv* request, drel::I_PacketSnd* reply);

// The Diagnose command (code) of stub's kernel object, a field or a link, through the stub's
// dispatch, its row's rights asked first: LSRV_RunDiagnose with the object's own Diagnose,
// the notice line naming the object by its call name. Requires the kernel lock.
template <class I>
void LSRV_DispatchDiagnose(LSRV_Gen_Stub<I>& stub, drel::luint32 code, const char* word,
                           drel::String (I::*name)() const, drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  stub.Dispatch(code, [&] {
    const drel::smart_ptr<I>& kernel = stub.get_KernelObject();
    LSRV_RunDiagnose(
        stub.get_Connection(), word, [&kernel, name] { return (kernel.get()->*name)(); },
        [&kernel](const drel::smart_ptr<drel::I_Location>& location, drel::lint32 level) {
          return kernel->Diagnose(location, level);
        },
        request, reply);
  });
}
