# Cross-build for mipsel-linux-gnu (see linux-gnu-cross.cmake).
set(MRVN_TRIPLET mipsel-linux-gnu)
set(MRVN_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
