// For the slots of a kernel segment's operations that nobody has any business calling.
#pragma once

// Takes on the signature of whatever slot it is put in.
template <void (*Complain)(), typename Result, typename... Arguments>
Result bad_op(Arguments...) {
  Complain();
  __builtin_unreachable();
}
