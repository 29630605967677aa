# Third-party dependencies, all from Debian packages (tools/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(Torch REQUIRED)
# at::parallel_for is a header template: code that calls it runs in parallel only when it is compiled
# with the same OpenMP that libtorch uses.
find_package(OpenMP REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)

# Debian's OpenCV core/imgcodecs packages ship no CMake config: use the libraries directly.
add_library(omb_opencv INTERFACE)
target_include_directories(omb_opencv SYSTEM INTERFACE /usr/include/opencv4)
target_link_libraries(omb_opencv INTERFACE opencv_core opencv_imgcodecs)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswscale libswresample)

# libtorch as one interface target with its ABI flag.
add_library(omb_torch INTERFACE)
target_link_libraries(omb_torch INTERFACE ${TORCH_LIBRARIES} OpenMP::OpenMP_CXX)
target_compile_options(omb_torch INTERFACE ${TORCH_CXX_FLAGS})
