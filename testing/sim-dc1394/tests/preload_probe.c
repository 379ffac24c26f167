/* Opens every camera through libdc1394 and prints what one frame of each looks
 * like. Linked with the real libdc1394 only: run with the simulated library
 * preloaded, it shows the program-level set-up from the environment. */
#include <dc1394/dc1394.h>
#include <stdio.h>

int main(void) {
    dc1394_t* context = dc1394_new();
    dc1394camera_list_t* list = NULL;
    if (!context || dc1394_camera_enumerate(context, &list) != DC1394_SUCCESS || !list) {
        puts("no bus");
        return 1;
    }
    printf("cameras=%u\n", list->num);
    for (uint32_t i = 0; i < list->num; ++i) {
        dc1394camera_t* camera = dc1394_camera_new(context, list->ids[i].guid);
        if (!camera) return 1;
        dc1394video_frame_t* frame = NULL;
        if (dc1394_capture_setup(camera, 4, DC1394_CAPTURE_FLAGS_DEFAULT) != DC1394_SUCCESS ||
            dc1394_video_set_transmission(camera, DC1394_ON) != DC1394_SUCCESS ||
            dc1394_capture_dequeue(camera, DC1394_CAPTURE_POLICY_WAIT, &frame) != DC1394_SUCCESS || !frame) {
            return 1;
        }
        printf("%s-%llu %s %ux%u coding=%d filter=%d little_endian=%d\n", camera->vendor,
               (unsigned long long)camera->guid, camera->model, frame->size[0], frame->size[1],
               (int)frame->color_coding, (int)frame->color_filter, (int)frame->little_endian);
        dc1394_capture_enqueue(camera, frame);
        dc1394_capture_stop(camera);
        dc1394_camera_free(camera);
    }
    dc1394_camera_free_list(list);
    dc1394_free(context);
    return 0;
}
