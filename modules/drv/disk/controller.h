// The SCSI controller and its DMA engine, carrying one command at a time. No target is allowed to disconnect.
// The caller serialises all calls.
#pragma once

#include <os/types.h>

struct ScsiCommand {
  uint8_t target;
  uint8_t bytes[10];  // every command that we send is of this length
  uint32_t address;   // of the data, as the DMA engine sees it
  uint16_t length;
  bool reads;
};

enum class Outcome { pending, good, refused, no_target, failed };

class Controller {
 public:
  void take_over(caddr_t chip, caddr_t engine);
  // Abandons the command, if there is one.
  void reset();

  void start(const ScsiCommand& command);
  bool wants_attention() const;
  // Does what the chip is waiting for. The command is over unless the outcome is `pending`.
  Outcome advance();
  // The same until it is over, for when there are no interrupts.
  Outcome poll();

 private:
  struct Chip;
  struct Engine;
  enum class Stage { selecting, transferring, fetching_status, disconnecting };

  Outcome step();
  Outcome follow_phase(uint8_t status);
  void start_transfer();

  volatile Chip* chip_ = nullptr;
  volatile Engine* engine_ = nullptr;
  ScsiCommand command_{};
  Stage stage_{};
  Outcome result_{};  // once the status has been fetched
};
