# Cross-build for aarch64-linux-gnu (see linux-gnu-cross.cmake).
set(MRVN_TRIPLET aarch64-linux-gnu)
set(MRVN_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
