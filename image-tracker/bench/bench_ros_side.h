#pragma once

#include <ros_fixture/ros_fixture.h>

// Runs the ROS side's figures against a running master and test coordinator; starts this
// process's ROS node. Returns non-zero when the set-up fails.
int bench_ros_side(ros_fixture::RosMaster& master, ros_fixture::TestCoordinator& coordinator);
