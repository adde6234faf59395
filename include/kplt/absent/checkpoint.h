// The entry to the module that suspends and resumes the whole system, which Kivra does not have.
#pragma once

extern "C" int cpr(int function);  // returns an error number
