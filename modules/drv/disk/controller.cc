// Walking the SCSI controller through the phases of a command. It interrupts whenever the bus changes phase.
#include "controller.h"

#include <kplt/time.h>

// Each register is the first byte of a word. Some have one meaning when read and another when written.
struct Controller::Chip {
  alignas(4) uint8_t count_low;
  alignas(4) uint8_t count_high;
  alignas(4) uint8_t fifo;
  alignas(4) uint8_t command;
  alignas(4) uint8_t status_or_target;
  alignas(4) uint8_t cause_or_timeout;  // reading it clears the interrupt
  alignas(4) uint8_t sequence;
  alignas(4) uint8_t fifo_level;
  alignas(4) uint8_t configuration;
};

struct Controller::Engine {
  uint32_t control;
  // The engine moves this on as bytes pass, so its distance from the starting address tells how
  // much was transferred.
  uint32_t address;
};

namespace {

constexpr uint8_t DO_NOTHING = 0x00;
constexpr uint8_t FLUSH_FIFO = 0x01;
constexpr uint8_t RESET_CHIP = 0x02;
constexpr uint8_t FETCH_STATUS = 0x11;  // and the message that follows it
constexpr uint8_t ACCEPT_MESSAGE = 0x12;
constexpr uint8_t SELECT_WITH_MESSAGE = 0x42;
constexpr uint8_t TRANSFER_BY_DMA = 0x90;

constexpr uint8_t STATUS_INTERRUPT = 0x80;
constexpr uint8_t STATUS_PHASE = 0x07;
constexpr uint8_t PHASE_DATA_OUT = 0;
constexpr uint8_t PHASE_DATA_IN = 1;
constexpr uint8_t PHASE_STATUS = 3;

constexpr uint8_t CAUSE_DISCONNECTED = 0x20;
constexpr uint8_t CAUSE_TROUBLE = 0xc0;  // an illegal command, or a reset of the bus

constexpr uint32_t ENGINE_ERROR = 0x002;
constexpr uint32_t ENGINE_INTERRUPTS = 0x010;
constexpr uint32_t ENGINE_RESET = 0x080;
constexpr uint32_t ENGINE_TO_MEMORY = 0x100;
constexpr uint32_t ENGINE_RUN = 0x200;

constexpr uint8_t OWN_ID = 7;
constexpr uint8_t SELECTION_TIMEOUT = 0x99;  // about a quarter of a second
constexpr uint8_t IDENTIFY_UNIT_ZERO = 0x80;
constexpr uint8_t TARGET_STATUS_GOOD = 0;

constexpr clock_t POLL_INTERVAL_US = 20;
constexpr int POLL_LIMIT = 1'500'000;  // half a minute

}  // namespace

// Must come before every other call, since the register pointers are null until then. The reset
// leaves the chip quiet before the driver adds its interrupt handler.
void Controller::take_over(caddr_t chip, caddr_t engine) {
  static_assert(offsetof(Chip, configuration) == 0x20);
  chip_ = reinterpret_cast<Chip*>(chip);
  engine_ = reinterpret_cast<Engine*>(engine);
  reset();
}

// Stops the engine before the chip. `stage_` and `command_` keep their old values, so only `start`
// makes `advance` meaningful again.
void Controller::reset() {
  engine_->control = ENGINE_RESET;
  engine_->control = ENGINE_INTERRUPTS;
  chip_->command = RESET_CHIP;
  chip_->command = DO_NOTHING;
  chip_->configuration = OWN_ID;
  chip_->cause_or_timeout = SELECTION_TIMEOUT;
}

// Keeps a copy of the command, because later phases need its address, length and direction. The
// FIFO must hold all 11 bytes, the identify message and then the ten of the command, before
// selection begins.
void Controller::start(const ScsiCommand& command) {
  command_ = command;
  stage_ = Stage::selecting;
  chip_->command = FLUSH_FIFO;
  chip_->status_or_target = command.target;
  chip_->fifo = IDENTIFY_UNIT_ZERO;
  for (const uint8_t byte : command.bytes) chip_->fifo = byte;
  chip_->command = SELECT_WITH_MESSAGE;
}

// Reads only the status, which leaves the interrupt pending for `step`, so it may be called any
// number of times.
bool Controller::wants_attention() const { return (chip_->status_or_target & STATUS_INTERRUPT) != 0; }

void Controller::start_transfer() {
  stage_ = Stage::transferring;
  chip_->command = FLUSH_FIFO;
  // A length of 0xe000 is written as 0x00 here and 0xe0 in the high half.
  chip_->count_low = command_.length;
  chip_->count_high = command_.length >> 8;
  engine_->address = command_.address;
  engine_->control = ENGINE_INTERRUPTS | ENGINE_RUN | (command_.reads ? ENGINE_TO_MEMORY : 0);
  chip_->command = TRANSFER_BY_DMA;
}

Outcome Controller::follow_phase(uint8_t status) {
  const uint8_t phase = status & STATUS_PHASE;
  // A data phase in the wrong direction, or a second one, matches neither test and fails the
  // command.
  if (stage_ == Stage::selecting && phase == (command_.reads ? PHASE_DATA_IN : PHASE_DATA_OUT)) {
    start_transfer();
    return Outcome::pending;
  }
  if (phase != PHASE_STATUS) return Outcome::failed;

  // A target that refuses goes straight from selection to status, so the stage is checked too.
  // With address 0x1000 and length 0x200 the engine must have stopped at 0x1200; a shorter
  // transfer counts as refused.
  const bool whole = stage_ == Stage::transferring && (engine_->control & ENGINE_ERROR) == 0 &&
                     engine_->address - command_.address == command_.length;
  result_ = whole ? Outcome::good : Outcome::refused;
  engine_->control = ENGINE_INTERRUPTS;
  stage_ = Stage::fetching_status;
  // Leaves the target's status as the first byte that `step` will take from the FIFO.
  chip_->command = FLUSH_FIFO;
  chip_->command = FETCH_STATUS;
  return Outcome::pending;
}

Outcome Controller::step() {
  // Read before the cause, for reading that clears the interrupt to which this phase belongs.
  const uint8_t status = chip_->status_or_target;
  const uint8_t cause = chip_->cause_or_timeout;
  if ((cause & CAUSE_TROUBLE) != 0) return Outcome::failed;
  if ((cause & CAUSE_DISCONNECTED) != 0) {
    // A disconnection is the proper end only after the message was accepted. During selection it
    // means that nobody answered.
    return stage_ == Stage::disconnecting ? result_ : stage_ == Stage::selecting ? Outcome::no_target : Outcome::failed;
  }
  if (stage_ == Stage::disconnecting) return Outcome::failed;
  if (stage_ != Stage::fetching_status) return follow_phase(status);

  // Can only worsen the result: a good status does not mend a short transfer.
  if (chip_->fifo != TARGET_STATUS_GOOD) result_ = Outcome::refused;
  stage_ = Stage::disconnecting;
  chip_->command = ACCEPT_MESSAGE;
  return Outcome::pending;
}

Outcome Controller::advance() {
  Outcome outcome = Outcome::pending;
  while (outcome == Outcome::pending && wants_attention()) outcome = step();
  if (outcome == Outcome::failed) reset();
  return outcome;
}

Outcome Controller::poll() {
  for (int tries = 0; tries < POLL_LIMIT; tries++) {
    if (const Outcome outcome = advance(); outcome != Outcome::pending) return outcome;
    drv_usecwait(POLL_INTERVAL_US);
  }
  // Keeps the engine from touching the caller's memory after the command has been given up.
  reset();
  return Outcome::failed;
}
