/* Audit log of the device. */
#ifndef ZORVEXLOG_H
#define ZORVEXLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Records one audit event. `source` identifies the caller's kind (1 for system
 * services), `code` the event and `text` a human readable description.
 * Returns 0 when the event was recorded. */
__attribute__((visibility("default"))) int log_event(int source, int code, const char *text);

#ifdef __cplusplus
}
#endif

#endif
