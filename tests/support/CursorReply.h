// The streamed cursor of an SQL reply (a select whose cursor travels whole) read back by the
// test client: the values of its one integer column, after the description.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "LClient.h"

namespace cursorreply {

inline std::vector<int64_t> ReadIntegerColumn(lclient::Reply& r, uint16_t version) {
  EXPECT_TRUE(r.Bool());  // a cursor
  EXPECT_EQ(r.U16(), 1);  // fields
  const uint32_t records = r.U32();
  r.Str();  // name
  const uint32_t type = r.U32();
  r.Bool(); r.U32(); r.Bool(); r.Bool(); r.Bool(); r.U16(); r.U64(); r.Bool();
  lclient::Reply::ValueHead def = r.ReadValueHead();
  EXPECT_FALSE(def.present && !def.isNull) << "no default value expected";
  std::vector<int64_t> values;
  for (uint32_t i = 0; i < records; ++i) {
    EXPECT_TRUE(r.Bool());   // present
    EXPECT_FALSE(r.Bool());  // not NULL
    if (type == 10 || type == 29)
      values.push_back(r.I64());
    else
      values.push_back(r.I32());
  }
  if (version >= 0x360) r.Str();  // the query text
  return values;
}

}  // namespace cursorreply
