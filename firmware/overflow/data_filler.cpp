// Initialised data whose image, copied from the slot behind Beamdraw's code, leaves the
// slot although the code alone fits: linking it must fail on the slot's assert.
extern "C" {
char beamdraw_data_filler[14 * 1024] = {1};
}
