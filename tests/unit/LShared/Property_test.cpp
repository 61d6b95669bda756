// Properties, property containers and their packet forms.
#include <gtest/gtest.h>

#include "LShared/Exceptions.h"
#include "LShared/Property.h"
#include "MemoryPacket.h"
#include "TestHelpers.h"

using namespace drel;

namespace {

// A stand-in for a value: one i64 as its packet form.
class FakeValue : public Unknown_Imp<I_Serializable> {
 public:
  explicit FakeValue(lint64 v = 0) : mValue(v) {}
  // The cast fixes which base the void pointer refers to; SerializableOf casts such a result back
  // to exactly I_Serializable.
  void* QueryInterface(luint32 iid) override { return iid == kIID ? static_cast<I_Serializable*>(this) : nullptr; }
  void To(I_PacketSnd* p, bool) const override { p->put_LLongParam(mValue); }
  void From(I_PacketRcv* p, bool) override { mValue = p->get_LLongParam(); }
  lint64 mValue;
};

// A bare object whose reference count shows whether a property holds or has released it. It
// answers null for every interface.
class Counted : public Unknown_Imp<I_Unknown> {
 public:
  void* QueryInterface(luint32) override { return nullptr; }
};

// Gives null for a property without a packet form, which callers have to test.
smart_ptr<I_Serializable> SerializableOf(I_Property* p) {
  return static_cast<I_Serializable*>(p->QueryInterface(I_Serializable::kIID));
}

}  // namespace

TEST(Property, CreatePropertyMakesEachTypeEmpty) {
  struct Case {
    luint32 type;
    bool serializable;
    const char* kinds;  // the parameter its packet form writes
  } cases[] = {
      {kPropBool, true, "b"},    {kPropLong, true, "l"},  {kPropULong, true, "L"}, {kPropString, true, "s"},
      {kPropObject, false, ""},  {kPropDouble, true, "d"}, {kPropValue, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    smart_ptr<I_Property> p = CreateProperty(c.type, String("Name"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->get_Type(), c.type);
    EXPECT_EQ(p->get_Name(), String("Name"));
    EXPECT_EQ(p->get_I_Unknown(), nullptr);
    smart_ptr<I_Serializable> s = SerializableOf(p.get());
    EXPECT_EQ(bool(s), c.serializable);
    // A value property has null in kinds and is skipped here: it is still without a value, and To
    // would throw 0xA000.
    if (s && c.kinds) {
      MemoryPacket packet;
      s->To(&packet, true);
      EXPECT_EQ(packet.Kinds(), c.kinds);
    }
  }
  // An unknown type gives a null pointer, not an exception.
  EXPECT_FALSE(CreateProperty(0, String("x")));
  EXPECT_FALSE(CreateProperty(8, String("x")));
  EXPECT_FALSE(CreateProperty(0xFFFFFFFF, String("x")));
}

TEST(Property, ScalarValuesSurviveTheirPacketForm) {
  // Five properties make five parameters: neither name nor type is written, so the reader must
  // know the order and the types beforehand.
  MemoryPacket packet;
  BoolProperty(String("b"), true).To(&packet, true);
  // This number needs more than 16 bits, so a narrowed form would not come back equal.
  LongProperty(String("l"), -70000).To(&packet, true);
  // The largest unsigned value; as a signed number the same bits would read as -1.
  ULongProperty(String("u"), 0xFFFFFFFFu).To(&packet, true);
  StringProperty(String("s"), String(u"caf\u00e9")).To(&packet, true);
  DoubleProperty(String("d"), 2.5).To(&packet, true);
  EXPECT_EQ(packet.Kinds(), "blLsd");
  EXPECT_EQ(packet.count, 5u);

  BoolProperty b(String("b"));
  LongProperty l(String("l"));
  ULongProperty u(String("u"));
  StringProperty s(String("s"));
  DoubleProperty d(String("d"));
  b.From(&packet, true);
  l.From(&packet, true);
  u.From(&packet, true);
  s.From(&packet, true);
  d.From(&packet, true);
  EXPECT_TRUE(b.get_Value());
  EXPECT_EQ(l.get_Value(), -70000);
  EXPECT_EQ(u.get_Value(), 0xFFFFFFFFu);
  EXPECT_EQ(s.get_Value(), String(u"caf\u00e9"));
  EXPECT_EQ(d.get_Value(), 2.5);
  EXPECT_TRUE(packet.items.empty());
}

TEST(Property, MaxLenIsAnUnsignedPropertyTheKernelFindsByName) {
  smart_ptr<PropertyContainer> props(new PropertyContainer);
  // The raw pointer stays usable while props lives, because the container holds a reference after
  // Add.
  Prop_MaxLen* maxLen = new Prop_MaxLen;
  props->Add(maxLen);
  // Set after Add and still seen below: the container keeps the object itself, not a copy.
  maxLen->put_Value(64);
  // The lookup ignores case, so "maxlen" finds "MaxLen".
  I_Property* found = props->get_Property(String("maxlen"));
  ASSERT_EQ(found, static_cast<I_Property*>(maxLen));
  EXPECT_EQ(found->get_Type(), luint32(kPropULong));
  EXPECT_EQ(found->get_Name(), String("MaxLen"));
  MemoryPacket packet;
  SerializableOf(found)->To(&packet, true);
  EXPECT_EQ(packet.Kinds(), "L");
  EXPECT_EQ(packet.get_ULongParam(), 64u);
}

TEST(PropertyContainer, KeepsOrderHoldsReferencesAndFindsTheFirstOfAName) {
  smart_ptr<PropertyContainer> props(new PropertyContainer);
  EXPECT_EQ(props->get_Count(), 0u);
  EXPECT_EQ(props->get_Property(1), nullptr);
  EXPECT_EQ(props->get_Property(String("x")), nullptr);
  smart_ptr<I_Property> first = CreateProperty(kPropLong, String("Sep"));
  // Differs from the first name in case alone, so the search for "sep" below fits both and has to
  // return the one added earlier.
  smart_ptr<I_Property> second = CreateProperty(kPropString, String("SEP"));
  smart_ptr<I_Property> third = CreateProperty(kPropBool, String("Header"));
  props->Add(first.get());
  props->Add(second.get());
  // A null property is ignored: the count ends at 3 and the next one added gets index 3.
  props->Add(nullptr);
  props->Add(third.get());
  EXPECT_EQ(props->get_Count(), 3u);
  EXPECT_EQ(props->get_Property(0u), nullptr);  // 1-based
  EXPECT_EQ(props->get_Property(1), first.get());
  EXPECT_EQ(props->get_Property(2), second.get());
  EXPECT_EQ(props->get_Property(3), third.get());
  EXPECT_EQ(props->get_Property(4), nullptr);
  EXPECT_EQ(props->get_Property(String("sep")), first.get());
  EXPECT_EQ(props->get_Property(String("header")), third.get());
  // The container keeps its properties alive.
  I_Property* raw = third.get();
  third.reset();
  EXPECT_EQ(props->get_Property(3), raw);
  EXPECT_EQ(raw->get_Name(), String("Header"));
  EXPECT_TRUE(QueryInterfaceCast<I_PropertyContainer>(props.get()));
}

TEST(Property, ObjectPropertyHoldsAReference) {
  smart_ptr<Counted> object(new Counted);
  smart_ptr<I_Property> p = CreateProperty(kPropObject, String("Target"));
  p->put_I_Unknown(object.get());
  // One reference belongs to the test's own pointer and one to the property.
  EXPECT_EQ(object->get_RefCount(), 2u);
  EXPECT_EQ(p->get_I_Unknown(), object.get());
  // Putting null releases the object held before, which takes the count back to 1.
  p->put_I_Unknown(nullptr);
  EXPECT_EQ(object->get_RefCount(), 1u);
  EXPECT_EQ(p->get_I_Unknown(), nullptr);
  // Only object properties take objects.
  smart_ptr<I_Property> number = CreateProperty(kPropLong, String("n"));
  // The refusal must come without taking a reference, as the count on the next line shows.
  EXPECT_EQ(ErrorOf([&] { number->put_I_Unknown(object.get()); }), 0x99000u);
  EXPECT_EQ(object->get_RefCount(), 1u);
}

TEST(Property, ValuePropertyUsesTheValuesOwnForm) {
  // The number does not fit 32 bits, so a value cut on the way would be noticed.
  smart_ptr<ValueProperty> sent(new ValueProperty(String("Default"), new FakeValue(1234567890123LL)));
  MemoryPacket packet;
  sent->To(&packet, true);
  // The one parameter comes from FakeValue::To; the property adds nothing of its own.
  EXPECT_EQ(packet.Kinds(), "q");

  smart_ptr<I_Property> created = CreateProperty(kPropValue, String("Default"));
  // Without a value the kind of what follows is unknown: a clear error, nothing consumed.
  EXPECT_EQ(ErrorOf([&] { SerializableOf(created.get())->From(&packet, true); }), 0xA000u);
  // The parameter is still in the packet, so the property with a value can read it further down.
  EXPECT_EQ(packet.Kinds(), "q");
  smart_ptr<ValueProperty> received(new ValueProperty(String("Default")));
  EXPECT_EQ(ErrorOf([&] { received->To(&packet, true); }), 0xA000u);
  FakeValue* value = new FakeValue;
  // From fills this object in place. The value therefore has to be put before the read, and the
  // raw pointer shows the number afterwards.
  received->put_Value(value);
  received->From(&packet, true);
  EXPECT_EQ(value->mValue, 1234567890123LL);
  // Still the same object: reading did not put a new one in its place.
  EXPECT_EQ(received->get_Value(), value);
}
