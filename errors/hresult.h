// 32-bit status values in the platform's HRESULT layout (negative is a failure),
// with the platform's numbers so that the COM layer hands them on unchanged.
// The one vocabulary for the hosting policy and the management-service layer.
// Names carry an HR_ prefix so that they never meet the platform's macros.
#ifndef ORDELIN_ERRORS_HRESULT_H
#define ORDELIN_ERRORS_HRESULT_H

#include <cstdint>

namespace ordelin {

using HResult = std::int32_t;

inline bool Succeeded(HResult hr) { return hr >= 0; }

// clang-format off
constexpr HResult HR_S_OK                    = 0;
constexpr HResult HR_E_NOINTERFACE           = static_cast<HResult>(0x80004002u);
constexpr HResult HR_E_POINTER               = static_cast<HResult>(0x80004003u);
constexpr HResult HR_E_FAIL                  = static_cast<HResult>(0x80004005u);
constexpr HResult HR_SELFREG_E_TYPELIB       = static_cast<HResult>(0x80040200u);
constexpr HResult HR_SELFREG_E_CLASS         = static_cast<HResult>(0x80040201u);

// The management service's own failures.
constexpr HResult HR_WMI_E_FAILED            = static_cast<HResult>(0x80041001u);
constexpr HResult HR_WMI_E_NOT_FOUND         = static_cast<HResult>(0x80041002u);
constexpr HResult HR_WMI_E_INVALID_NAMESPACE = static_cast<HResult>(0x8004100Eu);
constexpr HResult HR_WMI_E_INVALID_CLASS     = static_cast<HResult>(0x80041010u);
constexpr HResult HR_WMI_E_INVALID_QUERY_TYPE = static_cast<HResult>(0x80041011u);
constexpr HResult HR_WMI_E_INVALID_QUERY     = static_cast<HResult>(0x80041017u);
// clang-format on

}  // namespace ordelin

#endif  // ORDELIN_ERRORS_HRESULT_H
