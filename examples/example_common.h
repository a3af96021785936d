/* example_common.h - what the two example programs share: the run directory with its tailor
 * and option files over the sample configuration, the enqueue of the sample message through
 * the public calls, and the checks at the end (the E and D records of the message log, an
 * empty queue of the delivery channel). */
#ifndef ORVE_EXAMPLE_COMMON_H
#define ORVE_EXAMPLE_COMMON_H

#include <orve/qova.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { LINE_MAX_ = 1024, PATH_MAX_ = 512 };

extern const char *const FROM;
extern const char *const TO;
extern const char *const CHANNEL;

/* 1 when status is a success, else prints the failing call's text and answers 0. */
int check(const char *what, int32_t status, const QOVA_nq *nq);
/* Writes the tailor and option files and the queue and log directories under dir. */
int write_tailor(const char *dir);
/* Enqueues the sample message from FROM to TO. */
int enqueue(void);
/* Enqueues a message from FROM to TO with the given body text. */
int enqueue_body(const char *body);
/* Prints the E and D records of the message log; 1 when both are there. */
int print_log(const char *dir);
/* 1 when the queue of CHANNEL is empty (and says so). */
int queue_empty(const char *dir);
void remove_tree(const char *dir);

#ifdef __cplusplus
}
#endif

#endif
