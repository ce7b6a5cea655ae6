#pragma once
// A readdir that fails on demand, for the library scan's handling of folders that cannot be read
// through. A test binary linked with -Wl,--wrap=readdir routes the scan's readdir calls here.
namespace kuvra::device::testing {

// Makes the n-th readdir call from now (1 = the next) fail once with EIO, before it reads
// anything; 0 disarms. Also resets the failure count.
void fail_readdir_call(int n);
// How many calls failed since the last arming.
int readdir_failures();

}  // namespace kuvra::device::testing
