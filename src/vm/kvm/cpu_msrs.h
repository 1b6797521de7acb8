#pragma once

#include <array>
#include <cstdint>

namespace quorrel::vm {

// Architectural and KVM model-specific register numbers the VMM touches.
inline constexpr std::uint32_t kMsrTsc = 0x10;
inline constexpr std::uint32_t kMsrApicBase = 0x1B;
inline constexpr std::uint32_t kMsrSysenterCs = 0x174;
inline constexpr std::uint32_t kMsrSysenterEsp = 0x175;
inline constexpr std::uint32_t kMsrSysenterEip = 0x176;
inline constexpr std::uint32_t kMsrMiscEnable = 0x1A0;
inline constexpr std::uint32_t kMsrPat = 0x277;
inline constexpr std::uint32_t kMsrMtrrDefType = 0x2FF;
inline constexpr std::uint32_t kMsrTscDeadline = 0x6E0;
inline constexpr std::uint32_t kMsrStar = 0xC0000081;
inline constexpr std::uint32_t kMsrLstar = 0xC0000082;
inline constexpr std::uint32_t kMsrCstar = 0xC0000083;
inline constexpr std::uint32_t kMsrSyscallMask = 0xC0000084;
inline constexpr std::uint32_t kMsrKernelGsBase = 0xC0000102;
inline constexpr std::uint32_t kMsrTscAux = 0xC0000103;
inline constexpr std::uint32_t kMsrKvmWallClockNew = 0x4B564D00;
inline constexpr std::uint32_t kMsrKvmSystemTimeNew = 0x4B564D01;

// The system-call, TSC, APIC and memory-type registers every vCPU carries:
// set at boot and saved in every snapshot, in this order.
inline constexpr std::array<std::uint32_t, 12> kCpuStateMsrs = {
    kMsrSysenterCs, kMsrSysenterEsp, kMsrSysenterEip,  kMsrStar,     kMsrCstar,     kMsrKernelGsBase,
    kMsrSyscallMask, kMsrLstar,      kMsrTsc,          kMsrApicBase, kMsrMiscEnable, kMsrMtrrDefType};

// Timer, clock, memory-type and TSC_AUX registers a Linux guest relies on
// once it runs: saved after kCpuStateMsrs when the host kernel can read them.
inline constexpr std::array<std::uint32_t, 5> kGuestKernelMsrs = {kMsrTscDeadline, kMsrKvmWallClockNew,
                                                                  kMsrKvmSystemTimeNew, kMsrPat, kMsrTscAux};

}  // namespace quorrel::vm
