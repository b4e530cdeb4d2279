#include "zorvexlog.h"

#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

/* Every event goes to the authentication log. When ZORVEXLOG_FILE names a file,
 * the event is also appended to it as one line "<source> <code> <text>", which
 * lets a test bench read the events back. */
int log_event(int source, int code, const char *text)
{
    if (!text)
        text = "";
    syslog(LOG_AUTHPRIV | LOG_NOTICE, "audit %d %d %s", source, code, text);

    const char *path = getenv("ZORVEXLOG_FILE");
    if (!path || !*path)
        return 0;
    FILE *file = fopen(path, "ae");
    if (!file)
        return -1;
    int written = fprintf(file, "%d %d %s\n", source, code, text);
    int closed = fclose(file);
    return (written < 0 || closed != 0) ? -1 : 0;
}
