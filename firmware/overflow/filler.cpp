// Read-only data that no application slot can hold beside Beamdraw: linking it must fail.
extern "C" const char beamdraw_filler[16 * 1024] = {1};
