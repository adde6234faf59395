// The file layer's auditing hooks, which have nobody to tell.
#include <kplt/absent/audit.h>

// Every body is empty or returns a constant: no argument is read, no reference taken or dropped,
// and no state kept, so the hooks may be called in any order.
void audit_getf(int) {}
void audit_setf(file*, int) {}
void audit_falloc(file*) {}
void audit_unfalloc(file*) {}
void audit_closef(file*) {}
void audit_copen(int, file*, vnode*) {}

void audit_setfsat_path(int) {}
void audit_lookupname() {}
void audit_anchorpath(pathname*, bool) {}
void audit_addcomponent(pathname*) {}
// Gives 0 for any path, null pointers included, as audit_savepath does.
int audit_pathcomp(pathname*, vnode*, cred*) { return 0; }
void audit_symlink(pathname*, pathname*) {}
int audit_savepath(pathname*, vnode*, int, cred*) { return 0; }
void audit_vncreate_start() {}
void audit_vncreate_finish(vnode*, int) {}
void audit_chdirec(vnode*, vnode**) {}
