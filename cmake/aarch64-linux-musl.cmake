# Build for aarch64 on musl (see linux-musl.cmake).
set(MRVN_TRIPLET aarch64-linux-gnu)
set(MRVN_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
