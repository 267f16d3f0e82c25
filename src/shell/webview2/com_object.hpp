// IUnknown for a COM object that implements one interface: it answers for IUnknown and for `id`
// (the interface's IID_ constant from WebView2.h: mingw-w64 has no __uuidof for it), and
// deletes itself with its last reference. `Base` is the interface, or a class derived from it.
#pragma once

#include <objbase.h>

#include <atomic>

namespace kestrune::shell::webview2 {

// COM interfaces have no virtual destructor: the object deletes itself in Release, through
// this class's own virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

template <typename Base, const IID& id>
class ComObject : public Base {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(asked, IID_IUnknown) || IsEqualIID(asked, id)) {
            *object = static_cast<Base*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    ComObject() = default;
    virtual ~ComObject() = default;

  private:
    std::atomic<ULONG> references_{1};
};

#pragma GCC diagnostic pop

}  // namespace kestrune::shell::webview2
