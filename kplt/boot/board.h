// The registers of the on-board devices that the platform itself drives. They are mapped from the first moment.
#pragma once

#include <os/types.h>

namespace board {

// Two 16 MB windows, and the physical addresses behind them.
constexpr uintptr_t IO_WINDOW = DEVICE_BASE;
constexpr uint64_t IO_PHYSICAL = 0xff1000000;
constexpr uintptr_t HALT_WINDOW = DEVICE_BASE + 0x01000000;
constexpr uint64_t HALT_PHYSICAL = 0xefa000000;

template <typename Registers>
volatile Registers& at(uintptr_t offset) {
  return *reinterpret_cast<volatile Registers*>(IO_WINDOW + offset);
}

struct SerialPort {
  uint8_t control;
  uint8_t unused;
  uint8_t data;
};
constexpr uint8_t SERIAL_RECEIVED = 0x1;
constexpr uint8_t SERIAL_CAN_SEND = 0x4;
inline volatile SerialPort& console() { return at<SerialPort>(0x100004); }

// Binary-coded decimal.
struct ClockChip {
  uint8_t control;
  uint8_t second, minute, hour, weekday, day, month, year;
};
constexpr int CLOCK_BASE_YEAR = 1968;
constexpr uint8_t CLOCK_SECONDS = 0x7f;  // the rest of the seconds register is a control bit
inline volatile ClockChip& clock_chip() { return at<ClockChip>(0x201ff8); }

// Counts up to the limit, interrupts and starts again; with limit 0 it runs free and silent.
struct Timer {
  uint32_t limit;  // writing restarts the count; reading acknowledges
  uint32_t count;
  uint32_t unused[2];
  uint32_t configuration;  // the system timer's only
};
constexpr uint_t TIMER_SHIFT = 9;
constexpr uint32_t TIMER_COUNTS = 1 << 22;
constexpr uint32_t TIMER_NANOSECONDS = 500;
inline volatile Timer& cpu_timer(int id) { return at<Timer>(0x300000 + 0x1000 * id); }
inline volatile Timer& system_timer() { return at<Timer>(0x310000); }

struct CpuInterrupts {
  uint32_t pending;
  uint32_t clear;
  uint32_t set;
};
constexpr uint32_t soft_level(int level) { return 1u << (16 + level); }
inline volatile CpuInterrupts& cpu_interrupts(int id) { return at<CpuInterrupts>(0x400000 + 0x1000 * id); }

struct SystemInterrupts {
  uint32_t pending;
  uint32_t mask;
  uint32_t unmask_sources;
  uint32_t mask_sources;
  uint32_t target;
};
constexpr uint32_t ALL_SOURCES = 1u << 31;  // a switch of its own, over the others
inline volatile SystemInterrupts& system_interrupts() { return at<SystemInterrupts>(0x410000); }

// A store to a device is no barrier to the compiler, and what it announces must be in memory first.
inline void post_soft_level(int id, int level) {
  asm volatile("" ::: "memory");
  cpu_interrupts(id).set = soft_level(level);
}

inline void power_off() { at<uint8_t>(0xa01000) = 1; }
inline void halt_processor() { *reinterpret_cast<volatile uint8_t*>(HALT_WINDOW) = 0; }

}  // namespace board
