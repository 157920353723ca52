/*
 * Turns scripted names into ids and runs the chosen method on a control. A caller gets a method id
 * and argument positions first, then passes the id back, and the table entry is found again from
 * it. The arguments are put into position order, converted one by one and given to InvokeMethod,
 * whose value is packed into the result VARIANT.
 */
#include "comserver/dispatch.h"

#include <oleauto.h>

#include <new>
#include <vector>

#include "comserver/text.h"

namespace ordelin::com {

namespace {

// Method and argument names are ASCII.
std::string AsciiName(LPCOLESTR name) {
    std::string out;
    for (; name && *name; ++name) {
        if (*name > 0x7F) return {};
        out.push_back(static_cast<char>(*name));
    }
    return out;
}

// The invariant locale keeps the match independent of the user's language settings; -1 tells the
// call that both strings end at their null.
bool SameNameNoCase(const std::string& a, const char* b) {
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b, -1) == CSTR_EQUAL;
}

// Owns a VARIANT for the length of a call.
struct ScopedVariant {
    VARIANT v;
    ScopedVariant() { VariantInit(&v); }
    ~ScopedVariant() { VariantClear(&v); }
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;
};

// Converts into a temporary, so the caller's VARIANT keeps its type and value. A BSTR made on the
// way is freed on return, after its text has been copied out.
HRESULT ConvertArgument(const ArgInfo& arg, VARIANT* in, Value& out) {
    ScopedVariant tmp;
    if (arg.kind == ArgKind::String) {
        const HRESULT hr = VariantChangeType(&tmp.v, in, 0, VT_BSTR);
        if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
        out = BstrToAnsi(tmp.v.bstrVal);
    } else {
        // Kinds other than String go through VT_BOOL, so a number 5 arrives as -1 and 0 stays 0.
        const HRESULT hr = VariantChangeType(&tmp.v, in, 0, VT_BOOL);
        if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
        out = static_cast<std::int32_t>(tmp.v.boolVal);  // VARIANT_TRUE is -1
    }
    return S_OK;
}

HRESULT Invoke(COrdelinCtrl& control, const MethodInfo& method, DISPPARAMS* params, VARIANT* result,
               UINT* argErr) {
    const UINT given = params ? params->cArgs : 0;
    const UINT named = params ? params->cNamedArgs : 0;
    if (given != method.argCount) return DISP_E_BADPARAMCOUNT;
    if (given && !params->rgvarg) return E_INVALIDARG;
    if (named && !params->rgdispidNamedArgs) return E_INVALIDARG;

    // rgvarg holds the named arguments first, then the positional ones in
    // reverse order.
    std::vector<VARIANT*> byPosition(method.argCount, nullptr);
    // Each named position must be in range and still free. As given equals argCount here, more
    // names than arguments would run out of free positions, so given - named below cannot wrap.
    for (UINT i = 0; i < named; ++i) {
        const DISPID position = params->rgdispidNamedArgs[i];
        if (position < 0 || static_cast<std::size_t>(position) >= method.argCount ||
            byPosition[static_cast<std::size_t>(position)])
            return DISP_E_PARAMNOTFOUND;
        byPosition[static_cast<std::size_t>(position)] = &params->rgvarg[i];
    }
    // With three arguments and none named, position 0 takes rgvarg[2] and position 2 takes
    // rgvarg[0]. A clash with a named argument is refused, so afterwards each position is filled.
    for (UINT p = 0; p < given - named; ++p) {
        if (byPosition[p]) return DISP_E_PARAMNOTFOUND;
        byPosition[p] = &params->rgvarg[given - 1 - p];
    }

    std::vector<Value> args(method.argCount);
    for (std::size_t p = 0; p < method.argCount; ++p) {
        const HRESULT hr = ConvertArgument(method.args[p], byPosition[p], args[p]);
        if (FAILED(hr)) {
            // The index reported is the one in rgvarg, not the position: with two positional
            // arguments, a bad first one gives 1.
            if (argErr) *argErr = static_cast<UINT>(byPosition[p] - params->rgvarg);
            return hr;
        }
    }

    const Value value = InvokeMethod(control, method, args);
    if (!result) return S_OK;
    // This leaves VT_EMPTY, which is what the caller gets when the value is neither text nor a
    // number.
    VariantInit(result);
    if (const auto* text = std::get_if<std::string>(&value)) {
        BSTR b = AnsiToBstr(*text);
        if (!b) return E_OUTOFMEMORY;
        V_VT(result) = VT_BSTR;
        V_BSTR(result) = b;
    } else if (const auto* number = std::get_if<std::int32_t>(&value)) {
        V_VT(result) = VT_I4;
        V_I4(result) = *number;
    }
    return S_OK;
}

}  // namespace

HRESULT DispatchIdsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return S_OK;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const MethodInfo* method = FindMethodNoCase(AsciiName(names[0]));
    if (!method) return DISP_E_UNKNOWNNAME;
    ids[0] = method->dispid;
    HRESULT hr = S_OK;
    // An unknown argument name does not end the loop: the others still get their positions, and
    // the failure is returned at the end.
    for (UINT i = 1; i < count; ++i) {
        const std::string name = AsciiName(names[i]);
        for (std::size_t p = 0; p < method->argCount; ++p)
            if (!name.empty() && SameNameNoCase(name, method->args[p].name))
                ids[i] = static_cast<DISPID>(p);
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispatchInvoke(COrdelinCtrl& control, DISPID id, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
    const MethodInfo* method = FindMethod(static_cast<std::int32_t>(id));
    if (!method || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    try {
        return Invoke(control, *method, params, result, argErr);
    } catch (...) {
        // Nothing is thrown across the scriptable boundary.
        if (excep) {
            *excep = EXCEPINFO{};
            excep->scode = E_UNEXPECTED;
        }
        return DISP_E_EXCEPTION;
    }
}

}  // namespace ordelin::com
