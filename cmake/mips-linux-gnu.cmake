# Cross-build for big-endian mips-linux-gnu (see linux-gnu-cross.cmake).
set(MRVN_TRIPLET mips-linux-gnu)
set(MRVN_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
