// modinfo: lists the installed modules.
#include <user/lib/base.h>
#include <user/lib/system.h>

int main(int, char**) {
  printf(" id  address    size  name\n");
  for (int id = -1;;) {
    modinfo info = {.mi_info = ModInfoRequest::next, .mi_id = id, .mi_nextid = id};
    const int result = syscall(SYS_modctl, ModCommand::info, id, &info);
    if (result < 0) return result == -EINVAL ? 0 : complain("modinfo", result);
    id = info.mi_id;
    printf("%3d  %08p %6u  %-10s %s\n", id, info.mi_base, info.mi_size, info.mi_name, info.mi_msinfo[0].msi_linkinfo);
  }
}
