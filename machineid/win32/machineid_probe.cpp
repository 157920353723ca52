// Prints what this machine's management service gives for the two
// identifiers, step by step, with COM set up the way a browser host does.
#ifndef _WIN32_DCOM
#define _WIN32_DCOM
#endif
// windows.h comes first: the COM headers build on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <objbase.h>

#include <cstdio>
#include <iostream>

#include "machineid/hardware_ids.h"
#include "machineid/system_platform.h"

using namespace ordelin::machineid;

namespace {

void Show(const char* what, const std::string& value, const WmiQueryContext& ctx) {
    std::cout << what << " = \"" << value << "\" (last status 0x" << std::hex
              << static_cast<std::uint32_t>(ctx.m_hResult) << std::dec << ")" << std::endl;
}

}  // namespace

int main() {
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init)) {
        std::printf("CoInitializeEx failed: 0x%08lX\n", static_cast<unsigned long>(init));
        return 1;
    }
    WmiQueryContext ctx;
    ctx.m_hResult =
        ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    std::printf("CoInitializeSecurity = 0x%08lX\n", static_cast<unsigned long>(ctx.m_hResult));
    std::fflush(stdout);

    {
        const auto platform = MakeSystemManagementPlatform();
        Show("Win32_Processor.ProcessorId",
             GetWmiProperty(ctx, *platform, std::cout, "Processor", "ProcessorId", WMI_VALUE_TEXT),
             ctx);
        Show("Win32_DiskDrive.SerialNumber",
             GetWmiProperty(ctx, *platform, std::cout, "DiskDrive", "SerialNumber", WMI_VALUE_TEXT),
             ctx);
        Show("Win32_DiskDrive.Signature",
             GetWmiProperty(ctx, *platform, std::cout, "DiskDrive", "Signature", WMI_VALUE_UINT),
             ctx);
        Show("WebGet_CPUID", WebGet_CPUID(ctx, *platform, std::cout), ctx);
        Show("WebGet_IDEID", WebGet_IDEID(ctx, *platform, std::cout), ctx);
    }
    ::CoUninitialize();
    return 0;
}
