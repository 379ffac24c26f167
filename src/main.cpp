// The orvale executable.
#include "orvale/ros_starter.h"
#include "orvale/run.h"

int main(int argc, char** argv) { return orvale::orvale_main(argc, argv, orvale::program_ros_starter()); }
