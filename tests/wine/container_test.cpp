// Acts as a page's container for Ordelin.ocx: creates the control through the
// module's factory, checks its safety answers, persistence (stream, property
// bag, storage, memory), type library, in-place activation in a window and
// drawing, then releases everything and expects the module to agree to unload.
//
// usage: container_test.exe PATH\Ordelin.ocx [TOKEN-STORE]
// VZ_STORE names a store without tokens; TOKEN-STORE, one with a token.
#include "container.h"

#include <objsafe.h>
#include <ocidl.h>
#include <olectl.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "comserver/guids.h"
#include "control/method_table.h"

using test_container::Bag;
using test_container::Ptr;
using test_container::Site;
using wine_check::Check;
using wine_check::Hex;

namespace {

using ordelin::com::ToIid;

// The hosting policy keeps ids in its own portable form; ToIid turns them into the GUID that COM
// calls and IsEqualGUID take.
const GUID CLSID_CONTROL = ToIid(ordelin::hosting::CONTROL_CLSID);
const GUID CLSID_PAGE = ToIid(ordelin::hosting::PROP_PAGE_CLSID);
const GUID& eventsIid = ordelin::com::EventsGuid();
const GUID& dispatchIid = ordelin::com::DispatchGuid();

// ---- the checks ------------------------------------------------------------

void CheckSafety(IUnknown* control) {
    // The policy's portable copies of the platform's interface ids.
    namespace h = ordelin::hosting;
    // Each row pairs the platform's id with the policy's copy of it. The check name carries the
    // interface, so one wrong digit in a copy points to its row.
    const struct {
        const char* name;
        const IID* platform;
        h::Guid policy;
    } ids[] = {
        {"IUnknown", &IID_IUnknown, h::IID_IUNKNOWN},
        {"IDispatch", &IID_IDispatch, h::IID_IDISPATCH},
        {"IPersistPropertyBag", &IID_IPersistPropertyBag, h::IID_IPERSIST_PROPERTY_BAG},
        {"IPersistStreamInit", &IID_IPersistStreamInit, h::IID_IPERSIST_STREAM_INIT},
        {"IPersistStorage", &IID_IPersistStorage, h::IID_IPERSIST_STORAGE},
        {"IPersistMemory", &IID_IPersistMemory, h::IID_IPERSIST_MEMORY},
        {"IObjectSafety", &IID_IObjectSafety, h::IID_IOBJECT_SAFETY},
    };
    for (const auto& id : ids)
        Check(IsEqualIID(*id.platform, ToIid(id.policy)),
              std::string("policy's id of ") + id.name + " is the platform's");

    Ptr<IObjectSafety> safety;
    if (!Check(SUCCEEDED(control->QueryInterface(IID_IObjectSafety, safety.Void())),
               "control offers IObjectSafety"))
        return;
    struct GetCase {
        const char* name;
        const IID* iid;
        HRESULT hr;
        DWORD enabled;
    };
    // In objsafe.h's terms 1 is INTERFACESAFE_FOR_UNTRUSTED_CALLER and 2 is
    // INTERFACESAFE_FOR_UNTRUSTED_DATA: scripting goes with the first, the persistence interfaces
    // with the second. Refused interfaces are expected to report enabled 0.
    const GetCase gets[] = {
        {"IDispatch", &IID_IDispatch, S_OK, 1},
        {"IPersistStreamInit", &IID_IPersistStreamInit, S_OK, 2},
        {"IPersistPropertyBag", &IID_IPersistPropertyBag, S_OK, 2},
        {"IPersistStorage", &IID_IPersistStorage, S_OK, 2},
        {"IPersistMemory", &IID_IPersistMemory, S_OK, 2},
        {"IObjectSafety itself", &IID_IObjectSafety, E_NOINTERFACE, 0},
        {"IOleObject", &IID_IOleObject, E_NOINTERFACE, 0},
        {"IDataObject (not offered)", &IID_IDataObject, E_NOINTERFACE, 0},
    };
    for (const auto& c : gets) {
        // Seeds that match no expected value, so an out argument left unwritten fails the check,
        // also in the E_NOINTERFACE rows, where the control must still write 3 and 0.
        DWORD supported = 0xDEAD, enabled = 0xBEEF;
        const HRESULT hr = safety->GetInterfaceSafetyOptions(*c.iid, &supported, &enabled);
        Check(hr == c.hr && supported == 3 && enabled == c.enabled,
              std::string("GetInterfaceSafetyOptions ") + c.name,
              Hex(hr) + " supported " + std::to_string(supported) + " enabled " +
                  std::to_string(enabled));
    }
    // The 7 has to survive: a call with one null out argument must be refused before it writes to
    // the other.
    DWORD one = 7;
    Check(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &one) == E_POINTER && one == 7,
          "GetInterfaceSafetyOptions with a missing out argument");

    struct SetCase {
        const char* name;
        const IID* iid;
        DWORD mask, enabled;
        HRESULT hr;
    };
    // The mask names the bits a call wants to set and enabled gives their values. So 1/0 asks to
    // switch a bit off and fails, and 3/2 fails on IPersistMemory because the mask also takes in
    // bit 1. With 0/0 nothing is asked, which is accepted even for an interface not offered.
    const SetCase sets[] = {
        {"IDispatch 1/1", &IID_IDispatch, 1, 1, S_OK},
        {"IDispatch 3/3", &IID_IDispatch, 3, 3, E_FAIL},
        {"IDispatch 1/0", &IID_IDispatch, 1, 0, E_FAIL},
        {"IPersistPropertyBag 2/2", &IID_IPersistPropertyBag, 2, 2, S_OK},
        {"IPersistStreamInit 1/1", &IID_IPersistStreamInit, 1, 1, E_FAIL},
        {"IPersistStorage 2/2", &IID_IPersistStorage, 2, 2, S_OK},
        {"IPersistMemory 2/2", &IID_IPersistMemory, 2, 2, S_OK},
        {"IPersistMemory 3/2", &IID_IPersistMemory, 3, 2, E_FAIL},
        {"IDataObject 0/0 (not offered)", &IID_IDataObject, 0, 0, S_OK},
        {"IDataObject 1/1 (not offered)", &IID_IDataObject, 1, 1, E_FAIL},
    };
    for (const auto& c : sets) {
        const HRESULT hr = safety->SetInterfaceSafetyOptions(*c.iid, c.mask, c.enabled);
        Check(hr == c.hr, std::string("SetInterfaceSafetyOptions ") + c.name, Hex(hr));
    }
}

void CheckAggregation(IClassFactory* factory) {
    // Declared before the pointers, hence destroyed after them: the aggregated control may still
    // call Release on its outer object while it goes away.
    Site outer(nullptr, RECT{});  // any IUnknown will do as the controlling unknown
    Ptr<IUnknown> inner;
    // The cast picks one of the site's two IUnknown bases. It is the same pointer the site returns
    // for IID_IOleClientSite, which the last check here relies on.
    IUnknown* outerUnknown = static_cast<IOleClientSite*>(&outer);
    // COM allows an aggregated object to be created only through its own inner IUnknown; any other
    // first interface would already delegate to the outer object and leave nobody able to control
    // the inner one.
    Check(
        factory->CreateInstance(outerUnknown, IID_IDispatch, inner.Void()) == CLASS_E_NOAGGREGATION,
        "aggregation asks for IUnknown only");
    if (!Check(SUCCEEDED(factory->CreateInstance(outerUnknown, IID_IUnknown, inner.Void())),
               "aggregated control created"))
        return;
    Ptr<IDispatch> disp;
    // Read after creation, so that only the QueryInterface that follows can change the count. One
    // more reference on the site shows that the IDispatch handed out counts on the outer object.
    const LONG before = outer.refs;
    inner->QueryInterface(IID_IDispatch, disp.Void());
    Check(disp && outer.refs == before + 1, "aggregated interfaces count on the outer object");
    Ptr<IUnknown> viaDisp;
    // The question goes to the control's IDispatch, but the expected answer is the site's own
    // pointer, so it has to have been passed to the site's QueryInterface.
    disp->QueryInterface(IID_IOleClientSite, viaDisp.Void());
    Check(viaDisp.p == outerUnknown, "aggregated QueryInterface reaches the outer object");
}

// The control passed in gets its one InitNew here and is used for saving. Both loads go to new
// controls, because a persistent object is initialised once, either by InitNew or by Load.
void CheckPersistence(IClassFactory* factory, IUnknown* control) {
    Ptr<IPersistStreamInit> psi;
    control->QueryInterface(IID_IPersistStreamInit, psi.Void());
    if (!Check(bool(psi), "control offers IPersistStreamInit")) return;
    Check(psi->InitNew() == S_OK, "InitNew");
    Check(psi->InitNew() == E_UNEXPECTED, "second InitNew refused");
    CLSID clsid{};
    Check(psi->GetClassID(&clsid) == S_OK && IsEqualCLSID(clsid, CLSID_CONTROL), "GetClassID");

    Ptr<IStream> stream;
    // TRUE ties the memory block to the stream, so releasing the stream frees it.
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Out());
    Check(psi->Save(stream.p, TRUE) == S_OK, "save to a stream");
    STATSTG st{};
    // STATFLAG_NONAME keeps Stat from allocating a name that would have to be freed here.
    stream->Stat(&st, STATFLAG_NONAME);
    // Sixteen bytes are four DWORDs: the version, the two extents and a fourth word, which the
    // storage check expects to be 0.
    Check(st.cbSize.QuadPart == 16, "saved state is 16 bytes",
          std::to_string(static_cast<unsigned long>(st.cbSize.QuadPart)));
    LARGE_INTEGER zero{};
    // Save leaves the position at the end of the stream; without going back, the read would return
    // nothing and version would stay 0.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    DWORD version = 0;
    stream->Read(&version, sizeof version, nullptr);
    Check(version == 0x10000, "stream carries version 0x10000", Hex(static_cast<long>(version)));

    Ptr<IUnknown> second;
    factory->CreateInstance(nullptr, IID_IUnknown, second.Void());
    Ptr<IPersistStreamInit> psi2;
    if (second) second->QueryInterface(IID_IPersistStreamInit, psi2.Void());
    // Reading the version moved the position to 4. From there Load would take the first extent for
    // the version and find just 12 bytes.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    Check(psi2 && psi2->Load(stream.p) == S_OK, "another control loads that stream");

    Ptr<IUnknown> third;
    factory->CreateInstance(nullptr, IID_IUnknown, third.Void());
    Ptr<IPersistPropertyBag> ppb;
    if (third) third->QueryInterface(IID_IPersistPropertyBag, ppb.Void());
    if (!Check(bool(ppb), "control offers IPersistPropertyBag")) return;
    Bag in;
    // Version 1 differs from the 0x10000 that Save writes. The load must accept it, and the save
    // below must carry the current version, not the one read, while the extent 2000 passes
    // through.
    in.values = {{L"_Version", 0x00000001}, {L"_ExtentX", 2000}, {L"_ExtentY", 1000}};
    Check(ppb->Load(&in, nullptr) == S_OK, "property bag of another version loads");
    Bag out;
    Check(ppb->Save(&out, TRUE, TRUE) == S_OK && out.Get(L"_Version") == 0x10000 &&
              out.Get(L"_ExtentX") == 2000,
          "property bag saved with version 0x10000 and the extent");
}

// The extent a control reports, {-1, -1} when it cannot.
SIZEL ExtentOf(IUnknown* control) {
    Ptr<IOleObject> ole;
    // Stays at -1 if the control is null, has no IOleObject or leaves the size unwritten on
    // failure. A real 0x0 extent can therefore be told from no answer.
    SIZEL size{-1, -1};
    if (control) control->QueryInterface(IID_IOleObject, ole.Void());
    if (ole) ole->GetExtent(DVASPECT_CONTENT, &size);
    return size;
}

// Needs a control that is not null; both callers have returned by then if creation failed. The
// size is in HIMETRIC units, and a success code other than S_OK counts as failure.
bool SetExtentOf(IUnknown* control, LONG cx, LONG cy) {
    Ptr<IOleObject> ole;
    SIZEL size{cx, cy};
    control->QueryInterface(IID_IOleObject, ole.Void());
    return ole && ole->SetExtent(DVASPECT_CONTENT, &size) == S_OK;
}

// A container that keeps its objects in a compound file: saves the control
// into a storage of its own (OleSave) and creates it again from there
// (OleLoad), as a document holding the control does.
void CheckStoragePersistence(IClassFactory* factory) {
    Ptr<ILockBytes> bytes;
    Ptr<IStorage> storage;
    CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Out());
    if (!Check(bytes && StgCreateDocfileOnILockBytes(
                            bytes.p, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                            storage.Out()) == S_OK,
               "a compound file in memory"))
        return;

    Ptr<IUnknown> control;
    factory->CreateInstance(nullptr, IID_IUnknown, control.Void());
    Ptr<IPersistStorage> ps;
    if (control) control->QueryInterface(IID_IPersistStorage, ps.Void());
    if (!Check(bool(ps), "control offers IPersistStorage")) return;
    // From here the calls follow the order IPersistStorage prescribes: initialise, change, save,
    // SaveCompleted, HandsOffStorage. Each check depends on the state the one before has left.
    Check(ps->InitNew(storage.p) == S_OK, "IPersistStorage::InitNew");
    Check(ps->InitNew(storage.p) == CO_E_ALREADYINITIALIZED, "second InitNew refused");
    Check(SetExtentOf(control.p, 2000, 1000) && ps->IsDirty() == S_OK,
          "a changed extent makes the control dirty");
    // OleSave writes the object's class id into the storage, calls its Save and commits. That
    // class id is what ReadClassStg and OleLoad find further down. TRUE says the target is the
    // storage the control was initialised with.
    HRESULT hr = OleSave(ps.p, storage.p, TRUE);
    Check(hr == S_OK, "OleSave through IPersistStorage", Hex(hr));
    // A null storage means that the control keeps the one it has. The dirty flag is tested after
    // this call, since that is where a storage save ends.
    Check(ps->SaveCompleted(nullptr) == S_OK && ps->IsDirty() == S_FALSE,
          "SaveCompleted, and the control is clean");
    // Makes the control let go of its storage and the streams in it; a stream it still held would
    // block the exclusive open below.
    Check(ps->HandsOffStorage() == S_OK, "HandsOffStorage");

    CLSID clsid{};
    Check(ReadClassStg(storage.p, &clsid) == S_OK && IsEqualCLSID(clsid, CLSID_CONTROL),
          "the storage names the control's class");
    {
        // The block closes the stream again before OleLoad, because a stream opened with
        // STGM_SHARE_EXCLUSIVE can't be opened a second time.
        Ptr<IStream> contents;
        // One word more than the 16 bytes expected, so a stream that is too long shows as a read
        // of 20 instead of passing unnoticed.
        DWORD words[5] = {};
        ULONG read = 0;
        if (storage->OpenStream(L"Contents", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                contents.Out()) == S_OK)
            contents->Read(words, sizeof words, &read);
        Check(read == 16 && words[0] == 0x10000 && words[1] == 2000 && words[2] == 1000 &&
                  words[3] == 0,
              "stream Contents holds the version and the extent",
              std::to_string(read) + " bytes, version " + Hex(static_cast<long>(words[0])));
    }

    Ptr<IOleObject> loaded;
    // OleLoad takes the class id from the storage and has COM create the object, so this control
    // doesn't come from the factory passed in and the class must be known to COM.
    hr = OleLoad(storage.p, IID_IOleObject, nullptr, loaded.Void());
    const SIZEL size = ExtentOf(loaded.p);
    Check(hr == S_OK && size.cx == 2000 && size.cy == 1000, "OleLoad creates the control again",
          Hex(hr) + " extent " + std::to_string(size.cx) + "x" + std::to_string(size.cy));
    Ptr<IPersistStorage> again;
    if (loaded) loaded->QueryInterface(IID_IPersistStorage, again.Void());
    // The storage interface refuses with CO_E_ALREADYINITIALIZED, while the stream and memory
    // interfaces are expected to answer a second initialisation with E_UNEXPECTED.
    Check(again && again->Load(storage.p) == CO_E_ALREADYINITIALIZED, "second Load refused");

    // A storage without the control's stream is not the control's.
    Ptr<IStorage> empty;
    // STGM_CREATE starts a new compound file in the same bytes and discards the saved one, so the
    // checks that read the first storage have to come before this.
    StgCreateDocfileOnILockBytes(bytes.p, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                 empty.Out());
    Ptr<IUnknown> other;
    factory->CreateInstance(nullptr, IID_IUnknown, other.Void());
    Ptr<IPersistStorage> ops;
    if (other) other->QueryInterface(IID_IPersistStorage, ops.Void());
    hr = ops && empty ? ops->Load(empty.p) : E_NOINTERFACE;
    // InitNew succeeds on a control that has not been initialised, so its S_OK after the failed
    // Load shows that the load left no half-made state behind.
    Check(FAILED(hr) && ops->InitNew(empty.p) == S_OK,
          "a storage without Contents does not load, and leaves the control new", Hex(hr));
}

// A container that hands the control a fixed block of memory.
void CheckMemoryPersistence(IClassFactory* factory) {
    // The local IUnknown is released on return; the reference in pm alone keeps the new control
    // alive. False means that the control was not created or lacks the interface.
    auto fresh = [factory](Ptr<IPersistMemory>& pm) {
        Ptr<IUnknown> control;
        factory->CreateInstance(nullptr, IID_IUnknown, control.Void());
        if (control) control->QueryInterface(IID_IPersistMemory, pm.Void());
        return bool(pm);
    };
    Ptr<IPersistMemory> saver;
    if (!Check(fresh(saver), "control offers IPersistMemory")) return;
    ULONG max = 0;
    Check(saver->GetSizeMax(&max) == S_OK && max == 16, "GetSizeMax gives 16 bytes",
          std::to_string(max));
    Check(saver->InitNew() == S_OK && SetExtentOf(saver.p, 3000, 1500), "InitNew, then an extent");
    // Filled with 7 so that each written word shows. The save takes four words; the fifth lies
    // beyond the 16 bytes and must still be 7 afterwards.
    DWORD block[5] = {7, 7, 7, 7, 7};
    // One byte less than GetSizeMax reported. The first and the fourth word are both looked at, so
    // a partial write at either end of the block is noticed.
    Check(saver->Save(block, TRUE, 15) == STG_E_MEDIUMFULL && block[0] == 7 && block[3] == 7,
          "a block of 15 bytes is too small and stays as it was");
    // The refused save was called with the clear-dirty argument TRUE, yet nothing was stored; a
    // control that now called itself clean could lose its changes.
    Check(saver->IsDirty() == S_OK, "still dirty after a refused save");
    HRESULT hr = saver->Save(block, TRUE, 16);
    Check(hr == S_OK && block[0] == 0x10000 && block[1] == 3000 && block[2] == 1500 &&
              block[3] == 0 && block[4] == 7 && saver->IsDirty() == S_FALSE,
          "saved into 16 bytes, nothing past them", Hex(hr));

    Ptr<IPersistMemory> loader;
    fresh(loader);
    // Reads back the very block the other control saved, so 3000 and 1500 have made the whole
    // trip. The fifth word stays out of reach, because the size passed is 16.
    hr = loader ? loader->Load(block, 16) : E_NOINTERFACE;
    const SIZEL size = ExtentOf(loader.p);
    Check(hr == S_OK && size.cx == 3000 && size.cy == 1500, "another control loads that block",
          Hex(hr));
    Check(loader && loader->Load(block, 16) == E_UNEXPECTED, "second Load refused");
    Ptr<IPersistMemory> shortBlock;
    fresh(shortBlock);
    // Eight bytes hold the version and one extent, half of the state. The InitNew that follows
    // shows that the version and width read so far, if any, did not count as an initialisation.
    Check(shortBlock && FAILED(shortBlock->Load(block, 8)) && shortBlock->InitNew() == S_OK,
          "a block of 8 bytes does not load, and leaves the control new");
}

// A hidden control (width=0 height=0 on the page) comes with a zero extent in
// each form a container hands it over.
void CheckHiddenExtent(IClassFactory* factory) {
    // Hands over the requested interface as the only reference to a new control. The pointer is
    // nulled first, so the caller's Ptr is empty when creation fails.
    auto fresh = [factory](REFIID iid, void** ppv) {
        Ptr<IUnknown> control;
        factory->CreateInstance(nullptr, IID_IUnknown, control.Void());
        *ppv = nullptr;
        if (control) control->QueryInterface(iid, ppv);
    };

    Ptr<IPersistPropertyBag> ppb;
    fresh(IID_IPersistPropertyBag, ppb.Void());
    Bag bag;
    // The zeros are given explicitly: the control has to take 0 as a value and not as a missing
    // property to be replaced by a default.
    bag.values = {{L"_Version", 0x10000}, {L"_ExtentX", 0}, {L"_ExtentY", 0}};
    HRESULT hr = ppb ? ppb->Load(&bag, nullptr) : E_NOINTERFACE;
    // The fallback is -1 rather than 0, otherwise a control without the interface would look as if
    // it had the 0x0 extent expected here.
    SIZEL size = ppb ? ExtentOf(ppb.p) : SIZEL{-1, -1};
    Check(hr == S_OK && size.cx == 0 && size.cy == 0, "property bag with a 0x0 extent loads",
          Hex(hr));

    Ptr<IPersistStreamInit> psi;
    fresh(IID_IPersistStreamInit, psi.Void());
    // The saved layout written by hand: version, width, height and the fourth word 0, together the
    // 16 bytes a control saves itself.
    const DWORD words[4] = {0x10000, 0, 0, 0};
    Ptr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Out());
    stream->Write(words, sizeof words, nullptr);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    hr = psi ? psi->Load(stream.p) : E_NOINTERFACE;
    size = psi ? ExtentOf(psi.p) : SIZEL{-1, -1};
    Check(hr == S_OK && size.cx == 0 && size.cy == 0, "stream with a 0x0 extent loads", Hex(hr));

    Ptr<IOleObject> ole;
    fresh(IID_IOleObject, ole.Void());
    SIZEL none{0, 0};
    // No InitNew or Load precedes this on the new control; the extent must be accepted all the
    // same and come out of both GetExtent and Save.
    hr = ole ? ole->SetExtent(DVASPECT_CONTENT, &none) : E_NOINTERFACE;
    size = ole ? ExtentOf(ole.p) : SIZEL{-1, -1};
    Check(hr == S_OK && size.cx == 0 && size.cy == 0, "SetExtent(0x0)", Hex(hr));
    Ptr<IPersistStreamInit> saver;
    if (ole) ole->QueryInterface(IID_IPersistStreamInit, saver.Void());
    Ptr<IStream> saved;
    CreateStreamOnHGlobal(nullptr, TRUE, saved.Out());
    // Ones, so that the zeros checked below must come from the saved stream and not from a save or
    // read that did not happen.
    DWORD back[4] = {1, 1, 1, 1};
    if (saver && saver->Save(saved.p, TRUE) == S_OK) {
        saved->Seek(zero, STREAM_SEEK_SET, nullptr);
        saved->Read(back, sizeof back, nullptr);
    }
    Check(back[1] == 0 && back[2] == 0, "a 0x0 extent is saved as set");
}

void CheckTypeInfo(IUnknown* control) {
    Ptr<IDispatch> disp;
    control->QueryInterface(IID_IDispatch, disp.Void());
    UINT count = 0;
    Check(disp && disp->GetTypeInfoCount(&count) == S_OK && count == 1, "GetTypeInfoCount 1");
    Ptr<ITypeInfo> info;
    if (!Check(disp->GetTypeInfo(0, 0, info.Out()) == S_OK, "GetTypeInfo")) return;
    Ptr<ITypeLib> lib;
    UINT index = 0;
    // The library is reached from the control's own type information, so the checks below read the
    // library the control really uses and not one looked up elsewhere.
    info->GetContainingTypeLib(lib.Out(), &index);
    BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
    // Index -1 asks for the documentation of the library itself instead of one of its types. The
    // three strings belong to the caller and are freed below; SysFreeString accepts null.
    lib->GetDocumentation(-1, &name, &doc, nullptr, &helpFile);
    Check(name && std::wstring(name) == L"OrdelinLib", "type library name");
    Check(doc && std::wstring(doc) == L"Ordelin ActiveX \u63a7\u4ef6\u6a21\u5757",
          "type library help string reads back in the ANSI code page");
    // Only the file name is searched for, since the path in front of it depends on where the
    // library is installed.
    Check(helpFile && std::wstring(helpFile).find(L"Ordelin.hlp") != std::wstring::npos,
          "type library help file");
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(helpFile);
    TLIBATTR* la = nullptr;
    lib->GetLibAttr(&la);
    Check(la && la->wMajorVerNum == 1 && la->wMinorVerNum == 0, "type library version 1.0");
    // Attribute structures belong to the library or type info that gave them and go back through
    // its own release call, not through CoTaskMemFree.
    if (la) lib->ReleaseTLibAttr(la);

    const struct {
        const char* name;
        const GUID* id;
        const wchar_t* doc;
    } types[] = {
        {"_DOrdelin", &dispatchIid, L"Ordelin Control \u7684\u8c03\u5ea6\u63a5\u53e3"},
        {"_DOrdelinEvents", &eventsIid, L"Ordelin Control \u7684\u4e8b\u4ef6\u63a5\u53e3"},
        {"coclass Ordelin", &CLSID_CONTROL, L"Ordelin Control"},
    };
    for (const auto& t : types) {
        Ptr<ITypeInfo> ti;
        BSTR d = nullptr;
        lib->GetTypeInfoOfGuid(*t.id, ti.Out());
        // MEMBERID_NIL asks for the help string of the type as a whole. If the id isn't in the
        // library, d stays null and the check fails under that type's name.
        if (ti) ti->GetDocumentation(MEMBERID_NIL, nullptr, &d, nullptr, nullptr);
        Check(d && std::wstring(d) == t.doc, std::string("help string of ") + t.name);
        SysFreeString(d);
    }

    // Every method: the type library's id and help string, and GetIDsOfNames
    // (in any case) give the table's DISPID.
    TYPEATTR* ta = nullptr;
    info->GetTypeAttr(&ta);
    // Compared with the method table's size, so a method added to the table but not to the
    // library, or the other way round, fails here before the names are looked at.
    Check(ta && ta->cFuncs == ordelin::MethodTable().size(), "fifteen methods in the library");
    if (ta) info->ReleaseTypeAttr(ta);
    int matched = 0;
    for (const auto& m : ordelin::MethodTable()) {
        // Widens byte by byte, which is right for ASCII names only.
        std::wstring wname(m.name, m.name + std::strlen(m.name));
        MEMBERID id = 0;
        // GetIDsOfNames takes pointers to writable strings, so the array points into wname's own
        // buffer; wname must not be reallocated while names is in use.
        LPOLESTR names[] = {&wname[0]};
        const bool inLib = info->GetIDsOfNames(names, 1, &id) == S_OK && id == m.dispid;
        BSTR d = nullptr;
        info->GetDocumentation(m.dispid, nullptr, &d, nullptr, nullptr);
        // Methods with a positive DISPID carry a two-character prefix and their name as help
        // string. For the others no help text is expected.
        const std::wstring want = m.dispid > 0 ? L"\u65b9\u6cd5" + wname : L"";
        // A null BSTR means empty text by convention, so both forms of having no help string
        // compare equal.
        const bool help = (d ? std::wstring(d) : std::wstring()) == want;
        SysFreeString(d);
        std::wstring lower = wname;
        for (auto& ch : lower) ch = static_cast<wchar_t>(towlower(ch));
        LPOLESTR lowerNames[] = {&lower[0]};
        DISPID dispid = 0;
        // Automation names ignore case. The all-lower-case spelling sent through the control's
        // IDispatch must give the same id as the exact one did in the library.
        const bool viaDispatch =
            disp->GetIDsOfNames(IID_NULL, lowerNames, 1, 0, &dispid) == S_OK && dispid == m.dispid;
        if (Check(inLib && help && viaDispatch, std::string("method ") + m.name)) ++matched;
    }
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"NoSuchMethod")};
    DISPID none = 0;
    // none starts at 0, which is itself a valid id (DISPID_VALUE), so the control has to write
    // DISPID_UNKNOWN into it as well as return the error.
    Check(disp->GetIDsOfNames(IID_NULL, unknown, 1, 0, &none) == DISP_E_UNKNOWNNAME &&
              none == DISPID_UNKNOWN,
          "unknown name refused");

    Ptr<IProvideClassInfo2> pci;
    control->QueryInterface(IID_IProvideClassInfo2, pci.Void());
    GUID source{};
    // A container that wants to connect an event handler asks this way which interface to
    // implement; the answer must match the id the connection point is found by in CheckOleObject.
    Check(pci && pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source) == S_OK &&
              IsEqualGUID(source, eventsIid),
          "default source interface is the event interface");
    Ptr<ITypeInfo> classInfo;
    TYPEATTR* ca = nullptr;
    if (pci && pci->GetClassInfo(classInfo.Out()) == S_OK) classInfo->GetTypeAttr(&ca);
    // GetTypeAttr runs only after GetClassInfo succeeded, so a null ca covers either failure and
    // stops this condition before it is dereferenced.
    Check(ca && ca->typekind == TKIND_COCLASS && IsEqualGUID(ca->guid, CLSID_CONTROL) &&
              (ca->wTypeFlags & TYPEFLAG_FCONTROL) && (ca->wTypeFlags & TYPEFLAG_FCANCREATE),
          "class info: creatable control coclass");
    if (ca) classInfo->ReleaseTypeAttr(ca);
}

// IDispatch::Invoke as script engines call it. The store has no token, so the
// token methods fail in silent mode with code 1 whatever their arguments.
void CheckInvoke(IUnknown* control) {
    Ptr<IDispatch> disp;
    control->QueryInterface(IID_IDispatch, disp.Void());
    if (!disp) return;
    // Builds the DISPPARAMS for one call, with null pointers for empty lists. The vectors copy the
    // VARIANT structures but not the strings in them, so whoever made an argument still frees it.
    // DISPPARAMS lists arguments last to first; no call here passes more than one.
    auto invoke = [&](DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
                      std::vector<DISPID> named = {}, UINT* argErr = nullptr) {
        DISPPARAMS params{args.empty() ? nullptr : args.data(),
                          named.empty() ? nullptr : named.data(), static_cast<UINT>(args.size()),
                          static_cast<UINT>(named.size())};
        return disp->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, argErr);
    };
    auto boolean = [](VARIANT_BOOL b) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_BOOL;
        V_BOOL(&v) = b;
        return v;
    };
    // Wraps the BSTR without copying it. Several cases below share one string, so the variants
    // made here must not be cleared one by one.
    auto text = [](BSTR b) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = b;
        return v;
    };
    // Asks method 12 for the code the preceding call has left. A result of another type becomes
    // -999, which can't be taken for an error code.
    auto code = [&]() {
        VARIANT r;
        VariantInit(&r);
        invoke(12, DISPATCH_METHOD, {}, &r);
        return V_VT(&r) == VT_I4 ? V_I4(&r) : -999;
    };
    VARIANT r;
    VariantInit(&r);
    // Must come before the token methods: with messages switched on, their failures would open a
    // modal box and Invoke would wait for somebody to close it.
    Check(invoke(11, DISPATCH_METHOD, {boolean(VARIANT_FALSE)}, &r) == S_OK && V_VT(&r) == VT_EMPTY,
          "WebShowInternalMsg(false) returns nothing");

    BSTR pin = SysAllocString(L"1234");
    VARIANT byRef;
    VariantInit(&byRef);
    V_VT(&byRef) = VT_BSTR | VT_BYREF;
    // A by-reference argument holds the address of the variable pin, not the string, so the
    // variable has to stay in scope and unfreed until the cases are done.
    V_BSTRREF(&byRef) = &pin;
    VARIANT null;
    VariantInit(&null);
    V_VT(&null) = VT_NULL;
    // Every row goes to method 2. The S_OK rows reach the method, which then fails with 1 for want
    // of a token; the last three must be stopped by argument checking. For example the number 1234
    // is converted to text and accepted, while VT_NULL is a type mismatch.
    const struct {
        const char* name;
        std::vector<VARIANT> args;
        std::vector<DISPID> named;
        HRESULT hr;
    } pinCases[] = {
        {"a BSTR", {text(pin)}, {}, S_OK},
        {"a null BSTR (empty text)", {text(nullptr)}, {}, S_OK},
        {"a BSTR by reference", {byRef}, {}, S_OK},
        {"a number (converted to text)",
         {[] {
             VARIANT v;
             VariantInit(&v);
             V_VT(&v) = VT_I4;
             V_I4(&v) = 1234;
             return v;
         }()},
         {},
         S_OK},
        {"the argument by name", {text(pin)}, {0}, S_OK},
        {"VT_NULL", {null}, {}, DISP_E_TYPEMISMATCH},
        {"no argument", {}, {}, DISP_E_BADPARAMCOUNT},
        {"an unknown argument name", {text(pin)}, {3}, DISP_E_PARAMNOTFOUND},
    };
    for (const auto& c : pinCases) {
        VARIANT result;
        VariantInit(&result);
        // For a type mismatch Invoke has to report which argument was wrong. The first has index
        // 0, and 99 shows when nothing was written.
        UINT argErr = 99;
        const HRESULT hr = invoke(2, DISPATCH_METHOD, c.args, &result, c.named, &argErr);
        // When the call is refused, only the HRESULT counts. Otherwise the value returned and the
        // code read afterwards through method 12 must both be 1.
        const bool ok =
            hr == c.hr &&
            (FAILED(hr) || (V_VT(&result) == VT_I4 && V_I4(&result) == 1 && code() == 1));
        Check(ok && (hr != DISP_E_TYPEMISMATCH || argErr == 0),
              std::string("WebVerifyPin with ") + c.name,
              Hex(hr) + " result type " + std::to_string(V_VT(&result)) + " value " +
                  std::to_string(V_VT(&result) == VT_I4 ? V_I4(&result) : -1) + " code " +
                  std::to_string(code()));
        VariantClear(&result);
    }
    // Freed once, after the last case, because the variants above only borrowed it.
    SysFreeString(pin);

    VARIANT sn;
    VariantInit(&sn);
    // Script engines combine both flags when a call's value is used, as they can't tell a method
    // from a property. The combination must work, while DISPATCH_PROPERTYGET alone is refused
    // below.
    Check(invoke(6, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &sn) == S_OK &&
              V_VT(&sn) == VT_BSTR && V_BSTR(&sn) != nullptr && SysStringLen(V_BSTR(&sn)) == 0,
          "a failed string method returns an empty, not a null, BSTR");
    VariantClear(&sn);
    Check(invoke(6, DISPATCH_PROPERTYGET, {}, &r) == DISP_E_MEMBERNOTFOUND,
          "property access is not a method call");
    Check(invoke(99, DISPATCH_METHOD, {}, &r) == DISP_E_MEMBERNOTFOUND, "unknown DISPID");
    // Callers that drop the return value pass a null result, so the control may not write through
    // it unchecked.
    Check(invoke(10, DISPATCH_METHOD, {}, nullptr) == S_OK, "the result may be ignored");
}

void CheckOleObject(IUnknown* control) {
    Ptr<IOleObject> ole;
    control->QueryInterface(IID_IOleObject, ole.Void());
    DWORD misc = 0;
    Check(ole && ole->GetMiscStatus(DVASPECT_CONTENT, &misc) == S_OK && misc == 0x20191,
          "misc status 0x20191", Hex(static_cast<long>(misc)));
    Ptr<ISpecifyPropertyPages> spp;
    control->QueryInterface(IID_ISpecifyPropertyPages, spp.Void());
    CAUUID pages{};
    Check(spp && spp->GetPages(&pages) == S_OK && pages.cElems == 1 &&
              IsEqualGUID(pages.pElems[0], CLSID_PAGE),
          "one property page");
    // The array is allocated by the control and freed by the caller. After a failed call pElems is
    // still null from the initialisation, which CoTaskMemFree ignores.
    CoTaskMemFree(pages.pElems);
    Ptr<IConnectionPointContainer> cpc;
    control->QueryInterface(IID_IConnectionPointContainer, cpc.Void());
    Ptr<IConnectionPoint> cp;
    IID iid{};
    // The order of the conditions matters: cp is used only once FindConnectionPoint has succeeded.
    Check(cpc && cpc->FindConnectionPoint(eventsIid, cp.Out()) == S_OK &&
              cp->GetConnectionInterface(&iid) == S_OK && IsEqualIID(iid, eventsIid),
          "event connection point");
    Ptr<IEnumOLEVERB> verbs;
    OLEVERB verb{};
    ULONG fetched = 0;
    Check(ole && ole->EnumVerbs(verbs.Out()) == S_OK && verbs->Next(1, &verb, &fetched) == S_OK &&
              fetched == 1 && verb.lVerb == 1,
          "one verb: properties");
    // The verb's name comes from the enumerator as task memory that the caller owns; it is null if
    // none was fetched.
    CoTaskMemFree(verb.lpszVerbName);
    Ptr<IOleControl> oc;
    control->QueryInterface(IID_IOleControl, oc.Void());
    CONTROLINFO ci{};
    Check(oc && oc->GetControlInfo(&ci) == S_OK && ci.cAccel == 0, "IOleControl info");
}

// White everywhere but on the ellipse's outline, which touches the middle of
// every side of the 100 x 50 box.
void CheckPicture(HDC dc, const std::string& what) {
    // Compares with pure white, so the slightest tint counts as part of the outline.
    auto white = [&](int x, int y) { return GetPixel(dc, x, y) == RGB(255, 255, 255); };
    // The box is 100 x 50 pixels, so its last column is 99 and its last row 49. A picture shifted
    // or scaled by a few pixels loses one of the four touching points.
    const struct {
        int x, y;
        bool white;
    } probes[] = {
        {0, 0, true},   {99, 0, true},   {0, 49, true},  {99, 49, true},   // corners
        {50, 25, true}, {20, 25, true},  {80, 25, true},                   // inside
        {0, 25, false}, {99, 25, false}, {50, 0, false}, {50, 49, false},  // edges' middles
    };
    bool ok = true;
    std::string detail;
    for (const auto& p : probes)
        if (white(p.x, p.y) != p.white) {
            ok = false;
            detail += " (" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
        }
    // The probes alone would miss stray marks elsewhere, so all pixels that aren't white are
    // counted. A filled ellipse would give about 3.14 x 50 x 25 = 3900, far above the limit, and a
    // broken outline falls below 180.
    int outline = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x)
            if (!white(x, y)) ++outline;
    // An ellipse's outline of 100 x 50 has about 240 pixels.
    ok = ok && outline > 180 && outline < 400;
    Check(ok, what, "wrong at" + detail + ", outline pixels " + std::to_string(outline));
}

void CheckDrawing(IUnknown* control) {
    Ptr<IViewObject2> view;
    control->QueryInterface(IID_IViewObject2, view.Void());
    if (!Check(bool(view), "control offers IViewObject2")) return;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made compatible with the screen and not with dc: a new memory DC holds a monochrome bitmap,
    // and one compatible with it would have no colours.
    HBITMAP bmp = CreateCompatibleBitmap(screen, 100, 50);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT all{0, 0, 100, 50};
    // Starts from black, so an area that Draw leaves unpainted is seen as not white by the corner
    // and inside probes.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    const RECTL bounds{0, 0, 100, 50};
    Check(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr,
                     0) == S_OK,
          "Draw into a 100x50 bitmap");
    CheckPicture(dc, "white face with the inscribed 100x50 ellipse");
    Check(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, nullptr, &bounds, nullptr,
                     nullptr, 0) == S_OK,
          "Draw without a device context does nothing");
    SIZEL extent{};
    Check(view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &extent) == S_OK && extent.cx > 0,
          "view extent");
    // A bitmap can't be deleted while it is selected into a DC, so the original one goes back
    // first.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
}

// Closes the next box with the control's caption from another thread, noting
// its owner window and its text.
struct BoxSeen {
    // Written by the watcher thread and read by the test only after waiting for that thread, so
    // the fields need no lock.
    bool shown = false;
    HWND owner = nullptr;
    std::wstring text;
};

// Looks every 20 ms for up to 10 seconds, 500 times in all. It runs on a thread of its own because
// the box is modal and blocks the thread that called the control. The exit code is 1 if no box
// came.
DWORD WINAPI WatchBox(LPVOID arg) {
    auto* seen = static_cast<BoxSeen*>(arg);
    for (int waited = 0; waited < 10000; waited += 20) {
        // #32770 is the window class of the system's dialogs, message boxes included; together
        // with the caption it picks out the control's box.
        if (HWND box = FindWindowW(L"#32770", L"Tovaris\u767b\u5f55\u63a7\u4ef6")) {
            // The window can be found as soon as it exists, before its text control does; the
            // pause lets the box finish building before it is read.
            Sleep(100);
            seen->shown = true;
            seen->owner = GetWindow(box, GW_OWNER);
            wchar_t text[256] = {};
            // The text of a message box is its static control 0xFFFF.
            GetDlgItemTextW(box, 0xFFFF, text, 256);
            seen->text = text;
            // Acts like a click on OK and ends the modal loop, so the blocked Invoke returns.
            // Posting leaves this thread free, where SendMessage would wait for the box's thread.
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(20);
    }
    return 1;
}

// A failure in message mode while the control has a window: the box is
// owned by the control's (top-level) window, except the serial number failure,
// whose box has no owner.
void CheckBoxOwners(IDispatch* disp, HWND host, const std::wstring& tokenStore) {
    // Starts the watcher before Invoke, which doesn't come back while a box is open. The wait of
    // 15 seconds exceeds the watcher's 10, so seen is complete when it is returned. A call that
    // shows no box takes the watcher's full time.
    auto call = [&](DISPID id, VARIANT* args, UINT count) {
        DISPPARAMS params{args, nullptr, count, 0};
        VARIANT result;
        VariantInit(&result);
        BoxSeen seen;
        HANDLE watcher = CreateThread(nullptr, 0, WatchBox, &seen, 0, nullptr);
        disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        WaitForSingleObject(watcher, 15000);
        CloseHandle(watcher);
        VariantClear(&result);
        return seen;
    };
    VARIANT on;
    VariantInit(&on);
    V_VT(&on) = VT_BOOL;
    V_BOOL(&on) = VARIANT_TRUE;
    call(11, &on, 1);  // message mode; no box

    VARIANT pin;
    VariantInit(&pin);
    V_VT(&pin) = VT_BSTR;
    V_BSTR(&pin) = SysAllocString(L"1234");
    // The control is in place at this point, so it has a window from which the box's owner can be
    // derived.
    const BoxSeen noKey = call(2, &pin, 1);  // no token in the store
    VariantClear(&pin);
    Check(noKey.shown && noKey.owner == host &&
              noKey.text == L"\u672a\u68c0\u6d4b\u5230\u7535\u5b50\u94a5\u5319\u76d8_2",
          "a failure's box is owned by the control's window");

    if (tokenStore.empty()) return;
    // The store is chosen through the process environment, so the old value is kept and put back
    // for the checks that come after.
    wchar_t oldStore[1024] = {};
    GetEnvironmentVariableW(L"VZ_STORE", oldStore, 1024);
    SetEnvironmentVariableW(L"VZ_STORE", tokenStore.c_str());
    // The second store does have a token, so the call gets past the missing-token failure; this
    // setting then makes the serial number step fail.
    SetEnvironmentVariableW(L"VZ_FAULTS", L"VZGetSerial=fail");
    const BoxSeen serial = call(6, nullptr, 0);
    SetEnvironmentVariableW(L"VZ_FAULTS", nullptr);
    // An empty buffer means that the variable was not set. Passing null removes it again instead
    // of leaving an empty value behind.
    SetEnvironmentVariableW(L"VZ_STORE", oldStore[0] ? oldStore : nullptr);
    Check(serial.shown && serial.owner == nullptr &&
              serial.text == L"\u83b7\u53d6KEY\u5e8f\u5217\u53f7\u5931\u8d25",
          "the serial number failure's box has no owner");
}

LRESULT CALLBACK HostProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

void CheckInPlace(IUnknown* control, const std::wstring& tokenStore) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrdelinTestHost";
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
    RegisterClassW(&wc);
    HWND host = CreateWindowExW(0, wc.lpszClassName, L"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0,
                                0, 300, 200, nullptr, nullptr, wc.hInstance, nullptr);
    if (!Check(host != nullptr, "host window")) return;
    // 110 - 10 = 100 wide and 70 - 20 = 50 high, the box that CheckPicture's probes are made for.
    const RECT pos{10, 20, 110, 70};
    // Lives outside the block below, so its count can be read after the interfaces obtained there
    // have been released.
    Site site(host, pos);
    {
        Ptr<IOleObject> ole;
        control->QueryInterface(IID_IOleObject, ole.Void());
        Check(ole->SetClientSite(&site) == S_OK, "SetClientSite");
        // In-place activation must not go on to UI activation, hence the 0; that step has its own
        // verb further down.
        Check(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, host, &pos) == S_OK &&
                  site.inPlaceActivated == 1 && site.uiActivated == 0,
              "in-place activation");
        Ptr<IOleInPlaceObject> ipo;
        control->QueryInterface(IID_IOleInPlaceObject, ipo.Void());
        HWND child = nullptr;
        RECT r{};
        const bool got = ipo && ipo->GetWindow(&child) == S_OK && child;
        if (got) {
            GetWindowRect(child, &r);
            // GetWindowRect gives screen coordinates. Mapped into the host's client area, the two
            // corners can be compared with pos, wherever the host stands on the screen.
            MapWindowPoints(nullptr, host, reinterpret_cast<POINT*>(&r), 2);
        }
        Check(got && GetParent(child) == host && IsWindowVisible(child) && r.left == 10 &&
                  r.top == 20 && r.right - r.left == 100 && r.bottom - r.top == 50,
              "control window is a visible 100x50 child at the site's position");
        if (got) {
            // No message loop runs here, so WM_PAINT has to be forced; otherwise the pixels would
            // be read before the control has drawn.
            UpdateWindow(child);
            HDC wdc = GetDC(child);
            CheckPicture(wdc, "the window shows the white face and the ellipse");
            ReleaseDC(child, wdc);
        }
        if (got) {
            Ptr<IDispatch> disp;
            control->QueryInterface(IID_IDispatch, disp.Void());
            CheckBoxOwners(disp.p, host, tokenStore);
        }
        // The control is in place already: only the UI count may rise, and a second in-place
        // notification would fail the check.
        Check(ole->DoVerb(OLEIVERB_UIACTIVATE, nullptr, &site, 0, host, &pos) == S_OK &&
                  site.uiActivated == 1 && site.inPlaceActivated == 1,
              "UI activation");
        // One call has to undo both states, telling the site about each exactly once. The handle
        // was taken while the control was active, so IsWindow shows whether that very window is
        // gone.
        Check(ipo && ipo->InPlaceDeactivate() == S_OK && site.uiDeactivated == 1 &&
                  site.inPlaceDeactivated == 1 && !IsWindow(child),
              "in-place deactivation destroys the window");
        Check(ole->Close(OLECLOSE_NOSAVE) == S_OK, "Close");
        // A null site makes the control drop its reference; the count is checked after the block,
        // when ole and ipo are released too.
        Check(ole->SetClientSite(nullptr) == S_OK, "SetClientSite(NULL)");
    }
    Check(site.refs == 1, "the control keeps no reference to the site", std::to_string(site.refs));
    DestroyWindow(host);
}

void CheckPropertyPage(IClassFactory* pageFactory, IUnknown* control) {
    Ptr<IPropertyPage> page;
    if (!Check(pageFactory->CreateInstance(nullptr, IID_IPropertyPage, page.Void()) == S_OK,
               "property page created"))
        return;
    PROPPAGEINFO info{};
    info.cb = sizeof info;
    Check(page->GetPageInfo(&info) == S_OK && info.pszTitle &&
              std::wstring(info.pszTitle) == L"\u5e38\u89c4" && info.size.cx > 0 &&
              info.size.cy > 0,
          "page caption and size");
    // The title is task memory owned by the caller, so it is freed only after the comparison above
    // has read it.
    CoTaskMemFree(info.pszTitle);
    IUnknown* objects[] = {control};
    Check(page->SetObjects(1, objects) == S_OK, "page SetObjects");
    HWND host = CreateWindowExW(0, L"STATIC", L"frame", WS_POPUP, 0, 0, 400, 200, nullptr, nullptr,
                                nullptr, nullptr);
    RECT r{0, 0, 380, 120};
    // The calls are chained, so each runs only if the one before succeeded. The dirty state is
    // asked after Apply, when nothing may be left to apply.
    Check(page->Activate(host, &r, TRUE) == S_OK && page->Apply() == S_OK &&
              page->IsPageDirty() == S_FALSE && page->Deactivate() == S_OK,
          "page activates, applies and deactivates");
    // Zero objects tell the page to release the control it was given, before its parent window is
    // destroyed.
    page->SetObjects(0, nullptr);
    DestroyWindow(host);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: container_test PATH\\Ordelin.ocx [TOKEN-STORE]\n");
        return 2;
    }
    std::wstring tokenStore;
    if (argc > 2) {
        wchar_t wide[1024] = {};
        // The argument comes in the ANSI code page, but the store path is later set through
        // SetEnvironmentVariableW, so it is converted here. A path that doesn't fit into 1024
        // characters with its terminator fails to convert.
        MultiByteToWideChar(CP_ACP, 0, argv[2], -1, wide, 1024);
        tokenStore = wide;
    }
    // OLE has to be initialised on this thread before storages, OleLoad and in-place activation
    // can be used; OleUninitialize balances it at the end.
    OleInitialize(nullptr);
    HMODULE module = LoadLibraryA(argv[1]);
    if (!Check(module != nullptr, "module loads")) return wine_check::Summary();
    using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    using CanUnloadFn = HRESULT(WINAPI*)();
    // GetProcAddress returns a generic function pointer. The cast through void (*)() goes between
    // two function types that don't match without a compiler warning.
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    auto canUnload = reinterpret_cast<CanUnloadFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
    // GetProcAddress matches names exactly, so an export that carries a stdcall decoration would
    // not be found here.
    if (!Check(getClassObject && canUnload, "exports by undecorated name"))
        return wine_check::Summary();

    // The starting point for the unload checks below: nothing is counted yet, so a later S_FALSE
    // comes from something the test holds.
    Check(canUnload() == S_OK, "a fresh module can unload");
    // Enumerators the control hands out are objects of the module too: they
    // outlive the control here.
    Ptr<IEnumOLEVERB> verbs;
    Ptr<IEnumConnectionPoints> points;
    {
        Ptr<IClassFactory> none;
        const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
        // A refused class must leave the out pointer null as well as return the error, since
        // callers may release whatever they find there.
        Check(getClassObject(other, IID_IClassFactory, none.Void()) == CLASS_E_CLASSNOTAVAILABLE &&
                  !none,
              "unknown class not available");

        Ptr<IClassFactory> factory, pageFactory;
        Check(getClassObject(CLSID_CONTROL, IID_IClassFactory, factory.Void()) == S_OK,
              "control factory");
        Check(getClassObject(CLSID_PAGE, IID_IClassFactory, pageFactory.Void()) == S_OK,
              "property page factory");
        if (!factory || !pageFactory) return wine_check::Summary();
        Check(canUnload() == S_FALSE, "a held factory keeps the module");

        Ptr<IUnknown> control;
        Check(factory->CreateInstance(nullptr, IID_IUnknown, control.Void()) == S_OK,
              "control created through its factory");
        if (control) {
            // One control passes through these checks in turn, so their order matters.
            // CheckPersistence expects it not yet initialised, and CheckInPlace leaves messages
            // switched on through method 11.
            CheckSafety(control.p);
            CheckPersistence(factory.p, control.p);
            CheckStoragePersistence(factory.p);
            CheckMemoryPersistence(factory.p);
            CheckHiddenExtent(factory.p);
            CheckTypeInfo(control.p);
            CheckOleObject(control.p);
            CheckInvoke(control.p);
            CheckDrawing(control.p);
            CheckInPlace(control.p, tokenStore);
            CheckPropertyPage(pageFactory.p, control.p);
        }
        CheckAggregation(factory.p);
        Ptr<IOleObject> ole;
        Ptr<IConnectionPointContainer> cpc;
        if (control) control->QueryInterface(IID_IOleObject, ole.Void());
        if (control) control->QueryInterface(IID_IConnectionPointContainer, cpc.Void());
        // Both enumerators go into pointers declared outside this block, so they are still alive
        // when the control and the factories are gone.
        Check(ole && ole->EnumVerbs(verbs.Out()) == S_OK && cpc &&
                  cpc->EnumConnectionPoints(points.Out()) == S_OK,
              "verb and connection point enumerators");
        ole.Reset();
        cpc.Reset();
        // The lock has to be taken while a factory is still at hand; after that every control and
        // factory reference is dropped.
        factory->LockServer(TRUE);
        control.Reset();
        factory.Reset();
        pageFactory.Reset();
        Check(canUnload() == S_FALSE, "a server lock keeps the module");
        Ptr<IClassFactory> again;
        getClassObject(CLSID_CONTROL, IID_IClassFactory, again.Void());
        // The lock counts for the module, not for the factory object that set it, so a newly
        // fetched factory can take it back. Without this call the final unload check would fail.
        if (again) again->LockServer(FALSE);
    }
    Check(canUnload() == S_FALSE, "a live connection point enumerator keeps the module");
    // The two enumerators are released one at a time, with the module asked in between, so that
    // the verb enumerator is also seen to keep it loaded by itself.
    points.Reset();
    Check(canUnload() == S_FALSE, "a live verb enumerator keeps the module");
    verbs.Reset();
    Check(canUnload() == S_OK, "DllCanUnloadNow S_OK once everything is released");
    // Both enumerators must be released by now: their Release code lies in the module, and calling
    // it after this would run unmapped memory. Their destructors find null pointers and do
    // nothing.
    FreeLibrary(module);
    OleUninitialize();
    return wine_check::Summary();
}
