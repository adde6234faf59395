// The system calls that move whole STREAMS messages.
#pragma once

#include <abi/stropts.h>
#include <os/user_ptr.h>

extern "C" {

int getmsg(int fd, UserPtr<strbuf> ctl, UserPtr<strbuf> data, UserPtr<TransferFlags> flagsp);
int putmsg(int fd, UserPtr<strbuf> ctl, UserPtr<strbuf> data, TransferFlags flags);
int getpmsg(int fd, UserPtr<strbuf> ctl, UserPtr<strbuf> data, UserPtr<int> bandp, UserPtr<TransferFlags> flagsp);
int putpmsg(int fd, UserPtr<strbuf> ctl, UserPtr<strbuf> data, int band, TransferFlags flags);

}  // extern "C"
