// Reference-counted objects: drel::I_Unknown, drel::smart_ptr and interface tables.
//
// Every interface derives from I_Unknown. A new object starts with a count of
// 0; the first smart_ptr that takes it raises the count to 1, and the object
// deletes itself when the last reference is released. QueryInterface answers
// the interface with the given numeric id from the class's static table, or
// null; it does not add a reference (wrap the result in a smart_ptr).
#pragma once
#include <atomic>
#include <utility>

#include "LShared/Types.h"

namespace drel {

class I_Unknown {
 public:
  virtual ~I_Unknown() = default;
  // Adds one reference; returns the new count. Thread safe.
  virtual luint32 AddRef() = 0;
  // Drops one reference and deletes the object at 0; returns the new count. Thread safe.
  virtual luint32 Release() = 0;
  // The interface with id iid, as a pointer to that interface, or null. No reference is added.
  virtual void* QueryInterface(luint32 iid) = 0;
};

// One row of a class's interface table: the id and the cast from the object to the interface.
struct InterfaceEntry {
  luint32 iid;
  void* (*cast)(void* object);
};

// Looks iid up in a table that ends with a row of id 0; returns the cast object or null.
void* InterfaceTableQueryInterface(void* object, const InterfaceEntry* table, luint32 iid);

// Builds a table row: INTERFACE_ITEM(MyClass, I_Table, 2001).
#define INTERFACE_ITEM(Class, Interface, Id) \
  { Id, [](void* p) -> void* { return static_cast<Interface*>(static_cast<Class*>(p)); } }
#define INTERFACE_END \
  { 0, nullptr }

// Reference counting for a class implementing one or more interfaces.
// The class still supplies QueryInterface (usually through its table).
template <class... Interfaces>
class Unknown_Imp : public Interfaces... {
 public:
  luint32 AddRef() override { return ++mRefCount; }
  luint32 Release() override {
    luint32 n = --mRefCount;
    if (n == 0) delete this;
    return n;
  }
  luint32 get_RefCount() const { return mRefCount; }

 protected:
  Unknown_Imp() = default;
  std::atomic<luint32> mRefCount{0};
};

// Intrusive reference-counting pointer over I_Unknown objects.
template <class T>
class smart_ptr {
 public:
  smart_ptr() = default;
  smart_ptr(std::nullptr_t) {}
  smart_ptr(T* p) : mPtr(p) {
    if (mPtr) mPtr->AddRef();
  }
  smart_ptr(const smart_ptr& o) : mPtr(o.mPtr) {
    if (mPtr) mPtr->AddRef();
  }
  smart_ptr(smart_ptr&& o) noexcept : mPtr(o.mPtr) { o.mPtr = nullptr; }
  template <class U>
  smart_ptr(const smart_ptr<U>& o) : mPtr(o.get()) {
    if (mPtr) mPtr->AddRef();
  }
  ~smart_ptr() {
    if (mPtr) mPtr->Release();
  }
  smart_ptr& operator=(const smart_ptr& o) {
    smart_ptr(o).swap(*this);
    return *this;
  }
  smart_ptr& operator=(smart_ptr&& o) noexcept {
    smart_ptr(std::move(o)).swap(*this);
    return *this;
  }
  smart_ptr& operator=(T* p) {
    smart_ptr(p).swap(*this);
    return *this;
  }
  void swap(smart_ptr& o) noexcept { std::swap(mPtr, o.mPtr); }
  void reset() { smart_ptr().swap(*this); }

  T* get() const { return mPtr; }
  T* operator->() const { return mPtr; }
  T& operator*() const { return *mPtr; }
  explicit operator bool() const { return mPtr != nullptr; }
  bool operator==(const smart_ptr& o) const { return mPtr == o.mPtr; }
  bool operator!=(const smart_ptr& o) const { return mPtr != o.mPtr; }
  bool operator==(const T* p) const { return mPtr == p; }
  bool operator!=(const T* p) const { return mPtr != p; }

 private:
  T* mPtr = nullptr;
};

// The interface Target (whose id is Target::kIID) of an object, with a reference, or null.
template <class Target, class Source>
smart_ptr<Target> QueryInterfaceCast(Source* object) {
  if (!object) return nullptr;
  return static_cast<Target*>(object->QueryInterface(Target::kIID));
}
template <class Target, class Source>
smart_ptr<Target> QueryInterfaceCast(const smart_ptr<Source>& object) {
  return QueryInterfaceCast<Target>(object.get());
}

}  // namespace drel
