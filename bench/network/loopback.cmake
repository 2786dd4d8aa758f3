# The loopback round trip that bench/network/remote_vs_local.sh sets beside the remote runs.
add_executable(quillon-bench-loopback ${CMAKE_CURRENT_LIST_DIR}/LoopbackRoundTrip.cpp)
quillon_warnings(quillon-bench-loopback)
