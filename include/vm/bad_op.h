// Stand-ins for the slots of a segment driver: those that nobody has any business calling, and those with nothing to
// do.
#pragma once

// Takes on the signature of whatever slot it is put in.
template <void (*Complain)(), typename Result, typename... Arguments>
Result bad_op(Arguments...) {
  Complain();
  __builtin_unreachable();
}

// Likewise, for a slot that always gives the same answer.
template <auto Value, typename Result, typename... Arguments>
Result answer(Arguments...) {
  return Value;
}
