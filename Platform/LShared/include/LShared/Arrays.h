// The foundation's growable arrays (capacity 10 at first, then doubled).
//
// Indexes are 0-based. The arrays are reference counted so that kernel calls
// can hand them out through smart_ptr.
#pragma once
#include <vector>

#include "LShared/Unknown.h"

namespace drel {

template <class T>
class ArrayOfSimples : public Unknown_Imp<I_Unknown> {
 public:
  ArrayOfSimples() { mItems.reserve(10); }
  void* QueryInterface(luint32) override { return nullptr; }

  luint32 get_Count() const { return luint32(mItems.size()); }
  const T& get_ItemAt(luint32 i) const { return mItems.at(i); }
  T& operator[](luint32 i) { return mItems.at(i); }
  const T& operator[](luint32 i) const { return mItems.at(i); }
  void AddItem(const T& v) {
    if (mItems.size() == mItems.capacity()) mItems.reserve(mItems.capacity() * 2);
    mItems.push_back(v);
  }
  void RemoveItemAt(luint32 i) { mItems.erase(mItems.begin() + i); }
  // Index of v, or -1.
  lint32 FindIndex(const T& v) const {
    for (size_t i = 0; i < mItems.size(); ++i)
      if (mItems[i] == v) return lint32(i);
    return -1;
  }
  void Clear() { mItems.clear(); }
  typename std::vector<T>::const_iterator begin() const { return mItems.begin(); }
  typename std::vector<T>::const_iterator end() const { return mItems.end(); }

 private:
  std::vector<T> mItems;
};

// An array of plain pointers; it owns nothing.
template <class T>
using ArrayOfPtrs = ArrayOfSimples<T*>;

// An array of counted references.
template <class T>
using ArrayOfSmartPtrs = ArrayOfSimples<smart_ptr<T>>;

// An array of values of a class type.
template <class T>
using ArrayOfClasses = ArrayOfSimples<T>;

}  // namespace drel
