// SCSI disks. The minor number is the target, and stands for the whole disk, both as a block and as a raw device.
//
// Requests of all disks wait in one queue, sorted for an elevator; the one at its head is on the bus, in as many
// commands as it takes. `lock` guards the queue and the controller, and is never held over biodone.
#include <devices/dma.h>
#include <devices/interrupt.h>
#include <devices/minor.h>
#include <fs/aio.h>
#include <modules/linkage.h>
#include <os/lib/format.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>
#include <vm/physio.h>

#include "controller.h"

namespace {

constexpr minor_t TARGETS = 4;
constexpr size_t COMMAND_MAX = 56 * 1024;  // bytes; the controller counts in 16 bits
constexpr int ATTEMPTS = 3;                // a disk refuses its first command after a reset

constexpr uint8_t READ_CAPACITY = 0x25;
constexpr uint8_t READ_BLOCKS = 0x28;
constexpr uint8_t WRITE_BLOCKS = 0x2a;

struct Capacity {
  uint32_t last_block;
  uint32_t block_size;
};

constexpr ddi_dma_attr_t DMA_LIMITS{
    .dma_attr_addr_hi = UINT32_MAX,
    .dma_attr_count_max = UINT32_MAX,
    .dma_attr_align = 1,
    .dma_attr_burstsizes = 0x3f,
    .dma_attr_minxfer = 1,
    .dma_attr_maxxfer = UINT32_MAX,
    .dma_attr_seg = UINT32_MAX,
    .dma_attr_sgllen = 1,
    .dma_attr_granular = DEV_BSIZE,
};

dev_info_t* disk_node;
uint32_t disk_blocks[TARGETS];  // 0 where there is no disk

kmutex_t lock;
Controller controller;
diskhd queue;
ddi_dma_handle_t queue_dma;

// The request at the head of the queue.
struct {
  bool on_bus;
  uint32_t address;  // where it is bound
  size_t length;     // as far as it lies on the disk
  size_t done;
  int attempts;
} current;

// Memory that is always bound, for when nothing may be allocated.
struct {
  caddr_t bytes;
  uint32_t address;
} reserve;

uint32_t blocks_of(dev_t dev) { return getminor(dev) < TARGETS ? disk_blocks[getminor(dev)] : 0; }

ScsiCommand block_command(dev_t dev, uint32_t block, uint32_t address, size_t length, bool reads) {
  ScsiCommand command{static_cast<uint8_t>(getminor(dev)),
                      {reads ? READ_BLOCKS : WRITE_BLOCKS},
                      address,
                      static_cast<uint16_t>(length),
                      reads};
  memcpy(&command.bytes[2], &block, sizeof block);  // the bus is big-endian, as we are
  command.bytes[8] = length / DEV_BSIZE;
  return command;
}

bool run_polled(const ScsiCommand& command) {
  Outcome outcome = Outcome::refused;
  for (int attempt = 0; attempt < ATTEMPTS && outcome == Outcome::refused; attempt++) {
    controller.start(command);
    outcome = controller.poll();
  }
  return outcome == Outcome::good;
}

// Holds the lock for a scope. At its end the bus is put to work, and then the requests that are over are reported.
class Bus : Immovable {
 public:
  Bus() { mutex_enter(&lock); }
  ~Bus() {
    while (!current.on_bus && queue.av_forw != nullptr) start();
    mutex_exit(&lock);
    for (buf_t& request : chain_removable<&buf_t::av_forw>(finished_)) biodone(&request);
  }

  void conclude(Outcome outcome) {
    if (outcome == Outcome::pending) return;
    current.on_bus = false;
    if (outcome == Outcome::good) {
      current.done += piece();
      current.attempts = 0;
      if (current.done == current.length) finish(0);
    } else if (++current.attempts == ATTEMPTS) {
      finish(EIO);
    }
  }

  void await_command() {
    if (current.on_bus) conclude(controller.poll());
  }

  void drain() {
    for (await_command(); queue.av_forw != nullptr; await_command()) start();
  }

 private:
  static size_t piece() { return min(current.length - current.done, COMMAND_MAX); }

  void start() {
    buf_t* bp = queue.av_forw;
    const bool reads = has(bp->b_flags, BufFlags::read);
    if (current.length == 0) {
      ddi_dma_cookie_t cookie;
      uint32_t cookies;
      if (ddi_dma_buf_bind_handle(queue_dma, bp, reads ? DmaFlags::from_device : DmaFlags::to_device, DMA_NO_WAIT,
                                  nullptr, &cookie, &cookies) != DEV_OK) {
        return finish(EIO);
      }
      current.address = cookie.address();
      current.length = min<uint64_t>(bp->b_bcount, (blocks_of(bp->b_edev) - bp->_b_blkno) * DEV_BSIZE);
    }
    controller.start(block_command(bp->b_edev, bp->_b_blkno + current.done / DEV_BSIZE, current.address + current.done,
                                   piece(), reads));
    current.on_bus = true;
  }

  void finish(int error) {
    buf_t* bp = std::exchange(queue.av_forw, queue.av_forw->av_forw);
    if (current.length != 0) ddi_dma_unbindhdl(disk_node, disk_node, queue_dma);
    bp->b_resid = bp->b_bcount - current.done;
    if (error != 0) bioerror(bp, error);
    current = {};
    bp->av_forw = std::exchange(finished_, bp);
  }

  buf_t* finished_ = nullptr;
};

uint_t disk_interrupt(caddr_t) {
  Bus bus;
  if (!controller.wants_attention()) return INTERRUPT_UNCLAIMED;
  if (current.on_bus) {
    bus.conclude(controller.advance());
  } else {
    controller.reset();
  }
  return INTERRUPT_CLAIMED;
}

// A request that starts on the disk is cut short at its end. A read just there finds the end of the file.
int check_request(const buf_t* bp) {
  const uint32_t blocks = blocks_of(bp->b_edev);
  if (blocks == 0) return ENXIO;
  if (bp->_b_blkno < 0 || bp->b_bcount % DEV_BSIZE != 0) return EINVAL;
  if (bp->_b_blkno < blocks || bp->b_bcount == 0) return 0;
  if (!has(bp->b_flags, BufFlags::read)) return ENOSPC;
  return bp->_b_blkno == blocks ? 0 : ENXIO;
}

int disk_strategy(buf_t* bp) {
  const int error = check_request(bp);
  if (error != 0 || bp->b_bcount == 0 || bp->_b_blkno == blocks_of(bp->b_edev)) {
    bp->b_resid = bp->b_bcount;
    if (error != 0) bioerror(bp, error);
    biodone(bp);
    return 0;
  }

  Bus bus;
  bp->b_resid = bp->_b_blkno;  // the key by which disksort orders the queue
  disksort(&queue, bp);
  if (panicstr != nullptr) bus.drain();  // no interrupt will come
  return 0;
}

int disk_dump(dev_t dev, caddr_t from, daddr_t block, int count) {
  if (blocks_of(dev) == 0) return ENXIO;
  if (block < 0 || count < 0 || int64_t{block} + count > blocks_of(dev)) return ENOSPC;

  Bus bus;
  bus.await_command();
  for (size_t left = count * DEV_BSIZE; left > 0;) {
    const size_t length = min(left, COMMAND_MAX);
    memcpy(reserve.bytes, from, length);
    if (!run_polled(block_command(dev, block, reserve.address, length, false))) return EIO;
    from += length;
    block += length / DEV_BSIZE;
    left -= length;
  }
  return 0;
}

bool is_block_aligned(const uio_t* uiop) { return uiop->_uio_offset % DEV_BSIZE == 0; }

template <BufFlags Direction>
int disk_transfer(dev_t dev, uio_t* uiop, cred*) {
  return is_block_aligned(uiop) ? physio(disk_strategy, nullptr, dev, Direction, minphys, uiop) : EINVAL;
}

template <BufFlags Direction>
int disk_start_transfer(dev_t dev, aio_req* request, cred*) {
  return is_block_aligned(request->aio_uio) ? aphysio(disk_strategy, anocancel, dev, Direction, minphys, request)
                                            : EINVAL;
}

int disk_open(dev_t* devp, FileFlags, OpenKind, cred*) { return blocks_of(*devp) != 0 ? 0 : ENXIO; }

int disk_ioctl(dev_t, int, intptr_t, FileFlags, cred*, int*) { return ENOTTY; }

int disk_print(dev_t dev, const char* text) {
  cmn_err(Severity::notice, "disk%d: %s", getminor(dev), text);
  return 0;
}

// The driver never detaches, so what attaching takes is kept.
bool set_up_dma(dev_info_t* dip) {
  constexpr ddi_device_acc_attr_t ACCESS;
  ddi_dma_handle_t handle;
  ddi_acc_handle_t memory;
  ddi_dma_cookie_t cookie;
  uint32_t cookies;
  size_t length;
  if (ddi_dma_alloc_handle(dip, &DMA_LIMITS, DMA_SLEEP, nullptr, &queue_dma) != DEV_OK ||
      ddi_dma_alloc_handle(dip, &DMA_LIMITS, DMA_SLEEP, nullptr, &handle) != DEV_OK ||
      ddi_dma_mem_alloc(handle, COMMAND_MAX, &ACCESS, DmaFlags::consistent, DMA_SLEEP, nullptr, &reserve.bytes, &length,
                        &memory) != DEV_OK ||
      ddi_dma_addr_bind_handle(handle, nullptr, reserve.bytes, length, DmaFlags::to_device | DmaFlags::from_device,
                               DMA_SLEEP, nullptr, &cookie, &cookies) != DEV_OK) {
    return false;
  }
  reserve.address = cookie.address();
  return true;
}

void find_disk(dev_info_t* dip, uint8_t target) {
  Capacity capacity;
  {
    Bus bus;
    if (!run_polled({target, {READ_CAPACITY}, reserve.address, sizeof capacity, true})) return;
    memcpy(&capacity, reserve.bytes, sizeof capacity);
  }
  if (capacity.block_size != DEV_BSIZE) return;
  disk_blocks[target] = min<uint32_t>(capacity.last_block, INT32_MAX - 1) + 1;

  char name[16];
  snprintf(name, sizeof name, "disk%d", target);
  ddi_create_minor_node(dip, name, SpecType::block, target, "ddi_block", MinorFlags::none);
  snprintf(name, sizeof name, "disk%d,raw", target);
  ddi_create_minor_node(dip, name, SpecType::character, target, "ddi_block", MinorFlags::none);
  const dev_t dev = makedevice(dip->devi_major, target);
  ddi_prop_update_int64(dev, dip, "Nblocks", disk_blocks[target]);
  ddi_prop_update_int64(dev, dip, "Size", int64_t{disk_blocks[target]} * DEV_BSIZE);
}

// The DMA engine is the controller's parent in the device tree.
int disk_attach(dev_info_t* dip, ddi_attach_cmd_t command) {
  if (command != DDI_ATTACH) return DEV_OK;
  caddr_t chip;
  caddr_t engine;
  if (disk_node != nullptr || ddi_intr_hilevel(dip, 0) || ddi_map_regs(dip, 0, &chip, 0, 0) != DEV_OK ||
      ddi_map_regs(ddi_get_parent(dip), 0, &engine, 0, 0) != DEV_OK || !set_up_dma(dip)) {
    return DEV_FAILED;
  }
  controller.take_over(chip, engine);
  if (ddi_add_intr(dip, 0, nullptr, nullptr, disk_interrupt, nullptr) != DEV_OK) return DEV_FAILED;
  disk_node = dip;
  for (uint8_t target = 0; target < TARGETS; target++) find_disk(dip, target);
  return DEV_OK;
}

int disk_info(dev_info_t*, ddi_info_cmd_t command, void*, void** result) {
  if (disk_node == nullptr) return DEV_FAILED;
  *result = command == DDI_INFO_DEVT2DEVINFO ? disk_node : info_instance(ddi_get_instance(disk_node));
  return DEV_OK;
}

cb_ops disk_entries{
    .cb_open = disk_open,
    .cb_close = nulldev,
    .cb_strategy = disk_strategy,
    .cb_print = disk_print,
    .cb_dump = disk_dump,
    .cb_read = disk_transfer<BufFlags::read>,
    .cb_write = disk_transfer<BufFlags::write>,
    .cb_ioctl = disk_ioctl,
    .cb_flag = DriverFlags::mt_safe,
    .cb_rev = 1,
    .cb_aread = disk_start_transfer<BufFlags::read>,
    .cb_awrite = disk_start_transfer<BufFlags::write>,
};
dev_ops disk_ops{.devo_getinfo = disk_info, .devo_attach = disk_attach, .devo_cb_ops = &disk_entries};
modldrv driver{&mod_driverops, "SCSI disks", &disk_ops};

}  // namespace

MODULE_LINKAGE(&driver)
