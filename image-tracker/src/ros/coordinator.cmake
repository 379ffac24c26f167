find_package(OpenSSL REQUIRED)

# The coordinator client of the ROS side: service calls over TCPROS, the master lookup, the
# realtime destination, the command poll, and the check of the master address that roscpp is to
# use. No roscpp here.
add_library(image_tracker_coordinator STATIC
  src/ros/commands.cpp
  src/ros/coordinator_client.cpp
  src/ros/limited_json.cpp
  src/ros/listen_address.cpp
  src/ros/master_address.cpp
  src/ros/wire.cpp
)
# Its headers are the component's own: only its include/ folder is public, and the tests, the
# bench and the fuzz targets that reach the inside name src/ themselves.
target_include_directories(image_tracker_coordinator PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(image_tracker_coordinator PUBLIC image_tracker nlohmann_json::nlohmann_json)

orvale_add_test(image_tracker_coordinator_tests
  SOURCES tests/coordinator_wire_test.cpp tests/master_address_test.cpp
  LIBS image_tracker_coordinator loopback)
target_include_directories(image_tracker_coordinator_tests PRIVATE src)

orvale_add_test(image_tracker_coordinator_ros_tests
  SOURCES tests/coordinator_ros_test.cpp
  LIBS image_tracker_coordinator ros_fixture OpenSSL::Crypto
  LABELS ros)
target_include_directories(image_tracker_coordinator_ros_tests PRIVATE src)

if(ORVALE_BUILD_BENCH)
  add_executable(bench_ros_link bench/bench_ros_link.cpp)
  target_link_libraries(bench_ros_link PRIVATE image_tracker_coordinator ros_fixture loopback)
endif()
