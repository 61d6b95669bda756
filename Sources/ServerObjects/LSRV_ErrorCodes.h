// Error codes the server's own operations raise (mostly as drel::xConnectionError; the
// raising operation's header says which class and which text parameter).
#pragma once
#include "LShared/Types.h"

namespace LSRV_Error {
const drel::luint32 kNoSuchUser = 0x82503;        // unknown user, or a digest that differs
const drel::luint32 kNotRegistered = 0x82504;     // no registration of that name
const drel::luint32 kNotAllowed = 0x8250F;        // refused request
const drel::luint32 kAlreadyRegistered = 0x82510; // registered and open or openable
const drel::luint32 kUserExists = 0x82511;
const drel::luint32 kOwnLogin = 0x82518;          // a session's own login cannot be dropped
const drel::luint32 kRequestFailed = 0x82512;     // a statement on the system database failed
const drel::luint32 kWrongParameter = 0x82520;    // a name or digest that is not one; not one user
}  // namespace LSRV_Error
