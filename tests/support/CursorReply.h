// The streamed cursor of an SQL reply (a select whose cursor travels whole) read back by the
// test client: the values of its one integer or text column, after the description.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LClient.h"

namespace cursorreply {

// The description of the cursor's one field; answers its record count and field type.
inline uint32_t ReadOneFieldHead(lclient::Reply& r, uint32_t& type) {
  EXPECT_TRUE(r.Bool());  // a cursor
  EXPECT_EQ(r.U16(), 1);  // fields
  const uint32_t records = r.U32();
  r.Str();  // name
  type = r.U32();
  r.Bool(); r.U32(); r.Bool(); r.Bool(); r.Bool(); r.U16(); r.U64(); r.Bool();
  lclient::Reply::ValueHead def = r.ReadValueHead();
  EXPECT_FALSE(def.present && !def.isNull) << "no default value expected";
  return records;
}

inline std::vector<int64_t> ReadIntegerColumn(lclient::Reply& r, uint16_t version) {
  uint32_t type = 0;
  const uint32_t records = ReadOneFieldHead(r, type);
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

// The values of the cursor's one text column, as UTF-8 ("" for NULL).
inline std::vector<std::string> ReadTextColumn(lclient::Reply& r, uint16_t version) {
  uint32_t type = 0;
  const uint32_t records = ReadOneFieldHead(r, type);
  std::vector<std::string> values;
  for (uint32_t i = 0; i < records; ++i) {
    EXPECT_TRUE(r.Bool());  // present
    values.push_back(r.Bool() ? std::string() : r.Str());
  }
  if (version >= 0x360) r.Str();  // the query text
  return values;
}

}  // namespace cursorreply
