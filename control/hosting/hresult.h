// Status values the hosting policy returns, with the platform's numbers so that
// the COM layer hands them on unchanged.
#ifndef ORDELIN_CONTROL_HOSTING_HRESULT_H
#define ORDELIN_CONTROL_HOSTING_HRESULT_H

#include <cstdint>

namespace ordelin::hosting {

using HResult = std::int32_t;

constexpr HResult kS_OK = 0;
constexpr HResult kE_NOINTERFACE = static_cast<HResult>(0x80004002u);
constexpr HResult kE_POINTER = static_cast<HResult>(0x80004003u);
constexpr HResult kE_FAIL = static_cast<HResult>(0x80004005u);
constexpr HResult kSELFREG_E_TYPELIB = static_cast<HResult>(0x80040200u);
constexpr HResult kSELFREG_E_CLASS = static_cast<HResult>(0x80040201u);

}  // namespace ordelin::hosting

#endif  // ORDELIN_CONTROL_HOSTING_HRESULT_H
