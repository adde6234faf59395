// The firmware's device tree.
//
// The kernel copies it once, and never calls the firmware again after that: its memory and addresses are then free.
// Names lose their makers' prefixes on the way, so that drivers bind to what a device is.
#include <kplt/prom.h>
#include <os/lib/string.h>
#include <os/ranges.h>

#include "internal.h"

// Copies the firmware's device tree into a fixed pool and answers all later questions about
// devices from the copy. copy_firmware_tree has to run before any lookup: it goes through the
// nodes depth first, copying each one's properties and then simplifying its name. The prom_
// functions read only the copy and use the addresses of its nodes as handles. Starting a processor
// and fetching the boot arguments still go through the firmware's own table, so they belong to the
// time before its memory is given up.
struct FirmwareVector {
  struct NodeOperations {
    int (*next)(int node);
    int (*child)(int node);
    int (*property_length)(int node, const char* name);
    int (*get_property)(int node, const char* name, void* value);
    void* set_property;
    const char* (*next_property)(int node, const char* name);
  };
  struct Address {
    uint32_t space, address, size;
  };

  uint32_t unused1[7];
  const NodeOperations* nodes;
  uint32_t unused2[27];
  const char* const* boot_arguments;
  uint32_t unused3[30];
  int (*start_cpu)(int node, const Address* context_table, int context, void (*entry)());
};
// The layout is the firmware's, in words of four bytes: 7 words put nodes at 28, a pointer and 27
// words more put boot_arguments at 140, and a pointer and 30 words more put start_cpu at 264.
static_assert(offsetof(FirmwareVector, nodes) == 28 && offsetof(FirmwareVector, boot_arguments) == 140 &&
              offsetof(FirmwareVector, start_cpu) == 264);

namespace {

struct Property {
  Property* next;
  const char* name;
  const char* value;
  int length;
};

struct Node {
  Node* sibling;
  Node* child;
  Property* properties;
  // The firmware's own number for the node, of use only while the firmware can still be called.
  int firmware_handle;
};

constexpr char MACHINE_NAME[] = "workstation";

// Properties that only advertise, or that describe the firmware's own use of memory.
constexpr const char* LEFT_OUT[] = {"banner-name", "model", "compatible", "translations"};

// Nothing is ever given back, and the pool starts out as zeros. Hence a fresh Node has null links
// without being initialised.
alignas(8) char pool[64 * 1024];
size_t pool_used;
Node* root;

void* allocate(size_t size) {
  if (size > sizeof pool - pool_used) prom_power_off();  // there is no console yet
  // The old offset is the new block. Sizes are rounded up to keep the next block aligned, so a
  // name of five bytes takes eight. The pool's own size is a multiple of the rounding, so a block
  // that passed the check also fits when rounded.
  return &pool[std::exchange(pool_used, pool_used + round_up(size, sizeof(void*)))];
}

template <typename T>
T* allocate() {
  return static_cast<T*>(allocate(sizeof(T)));
}

// A bad handle becomes null, so one test for null covers both it and a zero handle.
Node* node_of(pnode_t handle) { return handle == PROM_BAD_NODE ? nullptr : reinterpret_cast<Node*>(handle); }
pnode_t handle_of(const Node* node) { return reinterpret_cast<pnode_t>(node); }

Property* find_property(const Node* node, const char* name) {
  if (node == nullptr) return nullptr;
  for (Property& property : chain<&Property::next>(node->properties)) {
    if (strcmp(property.name, name) == 0) return &property;
  }
  return nullptr;
}

bool is_cpu(const Node* node) {
  const Property* type = find_property(node, "device_type");
  return type != nullptr && strcmp(type->value, "cpu") == 0;
}

bool is_left_out(const char* name) {
  for (const char* unwanted : LEFT_OUT) {
    if (strcmp(name, unwanted) == 0) return true;
  }
  return false;
}

// Here link is the place where the next entry belongs, so the list keeps the firmware's order.
void copy_properties(const FirmwareVector::NodeOperations& ops, Node* node) {
  Property** link = &node->properties;
  const char* name = "";
  while (const char* next = ops.next_property(node->firmware_handle, name)) {
    if (*next == '\0') break;
    // The copied name is also what the next request to the firmware starts from, so it is needed
    // even for a property that is then left out.
    name = strcpy(static_cast<char*>(allocate(strlen(next) + 1)), next);
    const int length = ops.property_length(node->firmware_handle, name);
    if (length < 0 || is_left_out(name)) continue;

    // One byte more than the firmware reports. It stays zero, so strcmp and strlen find an end
    // even in a value that has no terminator.
    auto* value = static_cast<char*>(allocate(length + 1));
    ops.get_property(node->firmware_handle, name, value);
    *link = allocate<Property>();
    **link = {nullptr, name, value, length};
    link = &(*link)->next;
  }
}

void give_plain_name(Node* node, bool is_root) {
  Property* name = find_property(node, "name");
  if (name == nullptr) return;
  // Moves the pointer within the copied value: "maker,disk" becomes "disk".
  if (const char* comma = strrchr(name->value, ',')) name->value = comma + 1;
  if (is_cpu(node)) name->value = "cpu";
  if (is_root) name->value = MACHINE_NAME;
  // The length counts the terminator, because prom_getprop copies exactly this many bytes.
  name->length = strlen(name->value) + 1;
}

Node* copy_subtree(const FirmwareVector::NodeOperations& ops, int handle, bool is_root) {
  Node* node = allocate<Node>();
  node->firmware_handle = handle;
  copy_properties(ops, node);
  // Must come before the comparison below, which expects names without prefixes.
  give_plain_name(node, is_root);

  // What lies under these is the firmware's own software.
  const Property* name = find_property(node, "name");
  if (name != nullptr && (strcmp(name->value, "packages") == 0 || strcmp(name->value, "builtin") == 0)) return node;

  Node** link = &node->child;
  // Either of the two special handles ends the list. The recursion goes as deep as the tree does.
  for (int child = ops.child(handle); child != PROM_NO_NODE && child != PROM_BAD_NODE; child = ops.next(child)) {
    *link = copy_subtree(ops, child, false);
    link = &(*link)->sibling;
  }
  return node;
}

const Node* find_cpu(int index) {
  for (const Node& node : chain<&Node::sibling>(root->child)) {
    // The index is counted down only at processors, so index 1 passes over the first and returns
    // the second, whatever nodes lie between. Only direct children of the root are looked at.
    if (is_cpu(&node) && index-- == 0) return &node;
  }
  return nullptr;
}

// The name is a piece of a longer path and has no terminator of its own, so the lengths are
// compared before the bytes.
Node* find_child(const Node* parent, const char* name, size_t length) {
  for (Node& child : chain<&Node::sibling>(parent->child)) {
    const Property* its_name = find_property(&child, "name");
    if (its_name != nullptr && strlen(its_name->value) == length && memcmp(its_name->value, name, length) == 0)
      return &child;
  }
  return nullptr;
}

}  // namespace

void copy_firmware_tree(const FirmwareVector* firmware) {
  // The node after PROM_NO_NODE is the root, a convention that prom_nextnode keeps for its own
  // callers.
  root = copy_subtree(*firmware->nodes, firmware->nodes->next(PROM_NO_NODE), true);
}

const char* firmware_boot_arguments(const FirmwareVector* firmware) { return *firmware->boot_arguments; }

int count_cpus() {
  int count = 0;
  while (count < NCPU && find_cpu(count) != nullptr) count++;
  return count;
}

// The index must be below count_cpus(), because the node that is found is used without a test.
void firmware_start_cpu(const FirmwareVector* firmware, int index, uint32_t context_table_address, void (*entry)()) {
  const FirmwareVector::Address table = {0, context_table_address, 0};
  firmware->start_cpu(find_cpu(index)->firmware_handle, &table, 0, entry);
}

pnode_t prom_rootnode() { return handle_of(root); }

pnode_t prom_nextnode(pnode_t node) {
  if (node == PROM_BAD_NODE) return PROM_NO_NODE;
  return handle_of(node == PROM_NO_NODE ? root : node_of(node)->sibling);
}

pnode_t prom_childnode(pnode_t node) {
  return node_of(node) != nullptr ? handle_of(node_of(node)->child) : PROM_NO_NODE;
}

// Each round matches one component among the children of the node found so far, and the first
// child of that name wins. What follows '@' or ':' is passed over, so "/bus@1,0/disk@2" looks for
// "bus" and then "disk". The path "/" gives the root, and one without a leading slash gives
// PROM_BAD_NODE.
pnode_t prom_finddevice(const char* path) {
  const Node* node = *path == '/' ? root : nullptr;
  while (node != nullptr) {
    while (*path == '/') path++;
    if (*path == '\0') return handle_of(node);
    size_t length = 0;
    while (path[length] != '\0' && strchr("/@:", path[length]) == nullptr) length++;
    node = find_child(node, path, length);
    while (*path != '\0' && *path != '/') path++;
  }
  return PROM_BAD_NODE;
}

int prom_getproplen(pnode_t node, const char* name) {
  const Property* property = find_property(node_of(node), name);
  return property != nullptr ? property->length : -1;
}

// Copies the whole value, so the caller must have made room for prom_getproplen bytes.
int prom_getprop(pnode_t node, const char* name, void* value) {
  const Property* property = find_property(node_of(node), name);
  if (property == nullptr) return -1;
  memcpy(value, property->value, property->length);
  return property->length;
}

// A null previous asks for the first name. An unknown one ends the walk, just as the last one
// does.
const char* prom_nextprop(pnode_t node, const char* previous) {
  if (node_of(node) == nullptr) return nullptr;
  const Property* next = node_of(node)->properties;
  if (previous != nullptr) {
    const Property* property = find_property(node_of(node), previous);
    next = property != nullptr ? property->next : nullptr;
  }
  return next != nullptr ? next->name : nullptr;
}

// Steps through strings laid end to end. In the six bytes of "ab" and "cd" with their terminators,
// a previous at 0 stops at 2 and gives 3; from 3 it stops at 5, and as 6 is the end the result is
// null.
char* prom_decode_composite_string(void* buffer, size_t size, char* previous) {
  char* const end = static_cast<char*>(buffer) + size;
  if (buffer == nullptr || size == 0) return nullptr;
  if (previous == nullptr) return static_cast<char*>(buffer);
  while (previous < end && *previous != '\0') previous++;
  return previous + 1 < end ? previous + 1 : nullptr;
}
