// Passing multipath calls on to the module that serves them. Its vector is set once and never withdrawn, so it is read
// without a lock.
#include <devices/mdi.h>
#include <kplt/atomic.h>

namespace {

// Passes each mdi_ call to the matching slot of a module's table, which mdi_ops_register installs.
// Calls about a device go through forward_for, which first drops nodes that have no multipath
// component; calls about a path go straight to forward. Until a table is there, callers get zero,
// null or no effect.
const mdi_ops_t* mdio;

// Without a module, the result is zero of its type.
template <typename Result, typename... Args>
Result forward(Result (*mdi_ops_t::*slot)(Args...), std::type_identity_t<Args>... args) {
  // A single read serves both the test and the call.
  const mdi_ops_t* ops = read_once(mdio);
  // For a slot that returns void, Result() is an empty expression, so one template covers both
  // kinds.
  return ops != nullptr ? (ops->*slot)(args...) : Result();
}

// The argument types are deduced from the slot alone, and the arguments convert to them.
template <typename Result, typename... Args>
Result forward_for(Result (*mdi_ops_t::*slot)(dev_info_t*, Args...), dev_info_t* dip,
                   std::type_identity_t<Args>... args) {
  return dip->devi_mdi_component != 0 ? forward(slot, dip, args...) : Result();
}

}  // namespace

int mdi_ops_register(const mdi_ops_t* ops) {
  // casptr returns the previous pointer, so null means that this table went in. A second
  // registration fails, even of the same table. The table must outlive all calls, as the pointer
  // is kept.
  return ops->mdio_rev == MDI_OPS_REVISION && casptr(&mdio, nullptr, ops) == nullptr ? DEV_OK : DEV_FAILED;
}

// Refused because a call may be using the table at any moment, with no lock to wait on.
int mdi_ops_unregister(const mdi_ops_t*) { return DEV_FAILED; }

int mdi_devi_online(dev_info_t* dip, ConfigFlags flags) { return forward_for(&mdi_ops::mdio_devi_online, dip, flags); }

int mdi_devi_offline(dev_info_t* dip, ConfigFlags flags) {
  return forward_for(&mdi_ops::mdio_devi_offline, dip, flags);
}

int mdi_pre_attach(dev_info_t* dip, ddi_attach_cmd_t command) {
  return forward_for(&mdi_ops::mdio_pre_attach, dip, command);
}

void mdi_post_attach(dev_info_t* dip, ddi_attach_cmd_t command, int result) {
  forward_for(&mdi_ops::mdio_post_attach, dip, command, result);
}

int mdi_pre_detach(dev_info_t* dip, ddi_detach_cmd_t command) {
  return forward_for(&mdi_ops::mdio_pre_detach, dip, command);
}

void mdi_post_detach(dev_info_t* dip, ddi_detach_cmd_t command, int result) {
  forward_for(&mdi_ops::mdio_post_detach, dip, command, result);
}

// When the call is not forwarded, `next` is left untouched, so the caller sets it beforehand.
void mdi_get_next_path(dev_info_t* dip, mdi_pathinfo_t* path, mdi_pathinfo_t** next) {
  forward_for(&mdi_ops::mdio_get_next_path, dip, path, next);
}

void mdi_pi_lock(mdi_pathinfo_t* path) { forward(&mdi_ops::mdio_pi_lock, path); }
void mdi_pi_unlock(mdi_pathinfo_t* path) { forward(&mdi_ops::mdio_pi_unlock, path); }
dev_info_t* mdi_pi_get_client(mdi_pathinfo_t* path) { return forward(&mdi_ops::mdio_pi_get_client, path); }
dev_info_t* mdi_pi_get_phci(mdi_pathinfo_t* path) { return forward(&mdi_ops::mdio_pi_get_phci, path); }
char* mdi_pi_get_addr(mdi_pathinfo_t* path) { return forward(&mdi_ops::mdio_pi_get_addr, path); }
// Without a module this is the state whose value is zero, which the caller cannot tell from a real
// answer.
mdi_pathinfo_state_t mdi_pi_get_state(mdi_pathinfo_t* path) { return forward(&mdi_ops::mdio_pi_get_state, path); }

nvpair_t* mdi_pi_get_next_prop(mdi_pathinfo_t* path, nvpair_t* previous) {
  return forward(&mdi_ops::mdio_pi_get_next_prop, path, previous);
}
