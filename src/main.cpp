// The orvale executable: the program with the tracker's ROS side (a ROS node that registers with
// the coordinator and sends it the tracked points).
#include "image_tracker/ros_info.h"
#include "orvale_app/run.h"

int main(int argc, char** argv) { return orvale::orvale_main(argc, argv, image_tracker::ros_info_starter()); }
