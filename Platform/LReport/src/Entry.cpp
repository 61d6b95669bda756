// The library's two exported entry points; everything else is reached through the
// interfaces of the objects they make (LReport/LReport.h).
#include <type_traits>

#include "LReport/LReport.h"
#include "Project.h"

#define LREPORT_EXPORT __attribute__((visibility("default")))

extern "C" {

// Nothing needs readying: fonts and cairo are set up on first use. The texts are reserved.
LREPORT_EXPORT void LReport_Init(const char*, const char*, const char*) {}

// A new project, not counted yet: the caller's first reference holds it.
LREPORT_EXPORT drel::lsql::I_LProject* CreateLProject() { return new lreport::Project(); }
}

// The entry points must keep the forms the header looks them up by.
static_assert(std::is_same<decltype(&LReport_Init), drel::lsql::LReport_Init_Function>::value, "LReport_Init");
static_assert(std::is_same<decltype(&CreateLProject), drel::lsql::CreateLProject_Function>::value, "CreateLProject");
