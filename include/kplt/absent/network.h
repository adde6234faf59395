// What start-up asks of the network stack, which Kivra does not have.
#pragma once

extern "C" void strplumb();  // pushes the protocols onto the network's streams
