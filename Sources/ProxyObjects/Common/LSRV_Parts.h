// The command parts of a composite remote object (field and link objects): one part per
// kernel interface the object serves, each a generated stub (or a hand-written part derived
// from one) over that interface of the object's kernel object, or a part that only
// registers the interface.
//
// Parts are kept in declaration order (the order of the registry keys) and asked in the
// object's chain order; the first that takes the method code answers it. A part whose
// interface the kernel object does not answer takes no code, so that no command reaches
// the kernel through a missing interface.
//
// Requires the kernel lock for everything; used in a request's locked part.
#pragma once
#include <memory>
#include <vector>

#include "LShared/Packet.h"
#include "LShared/Unknown.h"

class LSRV_Remote_Cmd_Target;
class LSRV_Gen_StubBase;

class LSRV_Part {
 public:
  virtual ~LSRV_Part() = default;
  drel::luint32 get_IID() const { return mIID; }
  // The served interface, the part's registry key; null when the kernel object lacks it.
  virtual const drel::I_Unknown* get_Key() const = 0;
  // Serves the interface of source from now on (null allowed).
  virtual void Rebind(const drel::smart_ptr<drel::I_Unknown>& source) = 0;
  // Whether the part took the request's code.
  virtual bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) = 0;
  // The part's command stub, null for a part without one.
  virtual LSRV_Gen_StubBase* get_Stub() const { return nullptr; }

 protected:
  explicit LSRV_Part(drel::luint32 iid) : mIID(iid) {}
  drel::luint32 mIID;
};

// A part with a stub of class Stub over the interface I of the kernel object.
template <class Stub, class I>
class LSRV_StubPart final : public LSRV_Part {
 public:
  // self: the object carrying the part (the stub's session context); owner: its owner
  // database, the context value the stub hands to the proxy factory.
  LSRV_StubPart(LSRV_Remote_Cmd_Target* self, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Unknown>& source)
      : LSRV_Part(I::kIID), mStub(new Stub(self, drel::QueryInterfaceCast<I>(source), owner)) {}
  const drel::I_Unknown* get_Key() const override { return mStub->get_KernelObject().get(); }
  void Rebind(const drel::smart_ptr<drel::I_Unknown>& source) override {
    mStub->put_KernelObject(drel::QueryInterfaceCast<I>(source));
  }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override {
    return mStub->get_KernelObject() && mStub->ExecuteCommand(request, reply);
  }
  LSRV_Gen_StubBase* get_Stub() const override { return mStub.get(); }

 private:
  drel::smart_ptr<Stub> mStub;
};

// A part that only registers (and holds) the interface iid of the kernel object and takes
// no code.
class LSRV_KeyPart final : public LSRV_Part {
 public:
  LSRV_KeyPart(drel::luint32 iid, const drel::smart_ptr<drel::I_Unknown>& source) : LSRV_Part(iid) { Rebind(source); }
  const drel::I_Unknown* get_Key() const override { return mInterface.get(); }
  void Rebind(const drel::smart_ptr<drel::I_Unknown>& source) override {
    // Every kernel interface has I_Unknown as its first and only base: the interface
    // pointer is its I_Unknown.
    mInterface = source ? static_cast<drel::I_Unknown*>(source->QueryInterface(mIID)) : nullptr;
  }
  bool ExecuteCommand(drel::I_PacketRcv*, drel::I_PacketSnd*) override { return false; }

 private:
  drel::smart_ptr<drel::I_Unknown> mInterface;
};

class LSRV_PartList {
 public:
  // Adds a part with a stub of class Stub over the interface I of source; its index.
  template <class Stub, class I>
  size_t Add(LSRV_Remote_Cmd_Target* self, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Unknown>& source) {
    mParts.emplace_back(new LSRV_StubPart<Stub, I>(self, owner, source));
    return mParts.size() - 1;
  }
  // Adds a part that only registers the interface iid of source; its index.
  size_t AddKey(drel::luint32 iid, const drel::smart_ptr<drel::I_Unknown>& source) {
    mParts.emplace_back(new LSRV_KeyPart(iid, source));
    return mParts.size() - 1;
  }
  // The parts' indexes in the order ExecuteCommand asks them.
  void put_Chain(std::vector<size_t> chain) { mChain = std::move(chain); }

  // The interface the first part over iid serves, null when there is none.
  const drel::I_Unknown* KeyOf(drel::luint32 iid) const {
    for (const auto& part : mParts)
      if (part->get_IID() == iid) return part->get_Key();
    return nullptr;
  }
  // The stub of the first part over iid, null when there is none.
  LSRV_Gen_StubBase* StubOf(drel::luint32 iid) const {
    for (const auto& part : mParts)
      if (part->get_IID() == iid) return part->get_Stub();
    return nullptr;
  }
  // Every part's key in declaration order (nulls included).
  std::vector<const drel::I_Unknown*> Keys() const {
    std::vector<const drel::I_Unknown*> keys;
    for (const auto& part : mParts) keys.push_back(part->get_Key());
    return keys;
  }
  void Rebind(const drel::smart_ptr<drel::I_Unknown>& source) {
    for (const auto& part : mParts) part->Rebind(source);
  }
  // Whether a part, asked in chain order, took the request's code.
  bool Execute(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) const {
    for (size_t index : mChain)
      if (mParts[index]->ExecuteCommand(request, reply)) return true;
    return false;
  }
  // Destroys the parts, the last one first.
  void Clear() {
    while (!mParts.empty()) mParts.pop_back();
  }

 private:
  std::vector<std::unique_ptr<LSRV_Part>> mParts;
  std::vector<size_t> mChain;
};
