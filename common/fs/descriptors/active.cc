// The record of the descriptors that a thread is using. It starts as the one element inside the thread, which is all
// that most calls need, and grows by one at a time.
#include <fs/active_fd.h>
#include <os/mem/kmem.h>

namespace {

int* find(const afd_t& record, int fd) {
  for (int i = 0; i < record.a_nfd; i++) {
    if (record.a_fd[i] == fd) return &record.a_fd[i];
  }
  return nullptr;
}

void free_array(const afd_t& record) {
  if (record.a_nfd > 1) kmem_delete_array(record.a_fd, record.a_nfd);
}

// Returns the new element.
[[gnu::cold]] int* extend(afd_t& record) {
  if (record.a_nfd == 0) {
    free_afd(&record);
    return record.a_fd;
  }
  int* const array = kmem_new_array<int>(record.a_nfd + 1);
  memcpy(array, record.a_fd, record.a_nfd * sizeof(int));
  free_array(record);
  record.a_fd = array;
  return &array[record.a_nfd++];
}

}  // namespace

void set_active_fd(int fd) {
  afd_t& record = curthread->t_activefd;
  int* const element = find(record, NO_ACTIVE_FD);
  *(element != nullptr ? element : extend(record)) = fd;
}

void clear_active_fd(int fd) {
  if (int* element = find(curthread->t_activefd, fd)) *element = NO_ACTIVE_FD;
}

bool is_active_fd(kthread_t* thread, int fd) { return find(thread->t_activefd, fd) != nullptr; }

void clear_stale_fd() {
  afd_t& record = curthread->t_activefd;
  for (int i = 0; i < record.a_nfd; i++) record.a_fd[i] = NO_ACTIVE_FD;
  record.a_stale = 0;
}

void free_afd(afd_t* afd) {
  free_array(*afd);
  *afd = {.a_fd = afd->a_buf, .a_nfd = 1, .a_stale = 0, .a_buf = {NO_ACTIVE_FD}};
}
