/* client_delivery.h - the state of one smtpc_dequeue call beyond its delivery frame, shared
 * by the driver (client_dequeue.cpp), the session set-up (client_session.cpp) and the mail
 * transaction and text transfer (client_transaction.cpp). Internal to the client engine.
 *
 * The frame comes first, so that a step that gets the frame can reach the driver state
 * (smtpc_driver_of). Steps leave the message through smtpc_exit like the foundations do.
 *
 *   smtpc_session_setup(d)   connection reuse or set-up, greeting, EHLO/HELO, STARTTLS, SASL,
 *                            extensions; leaves f.errorcode.
 *   smtpc_transaction(d)     TICK, MAIL FROM, the recipients, DATA and its reply.
 *   smtpc_transfer_text(d)   the message text to the server and to a running notice
 *                            submission, the final dot and the end-of-data replies.
 *   smtpc_authenticate(d)    the AUTH exchange (client_auth.cpp).
 *   smtpc_reconnect(d)       close with 'X', the 5-second wait through os_sleep, errorcode 9
 *                            (smtp_error on a TURNed connection).
 */
#ifndef ORVE_SMTP_CLIENT_DELIVERY_H
#define ORVE_SMTP_CLIENT_DELIVERY_H

#include "smtp/client.h"
#include "syntax/header_store.h"

struct smtpc_driver {
    smtpc_frame f; // first: steps that get the frame reach the driver through it
    mm_channel *channel;
    smtp_getmx_routine getmx;
    smtp_open_routine open;
    bool initial_status;
    vstring to_system, to_mailbox, last_resort;
    vstringl *mxlist;
    yesnomaybe downgrade;
    int32_t submit_type;
    bool rset_checked, mail_from_checked, some_temporary;
    bigvstring bigline, bigbuffer;
    he_header header;
    bool header_ready;
    // LMTP: a reply was lost after others were judged; the connection is closed after the file.
    bool close_after_message;
};

inline smtpc_driver *smtpc_driver_of(smtpc_frame *f) {
    return reinterpret_cast<smtpc_driver *>(f);
}

void smtpc_session_setup(smtpc_driver *d);
void smtpc_transaction(smtpc_driver *d);
void smtpc_transfer_text(smtpc_driver *d);
void smtpc_reconnect(smtpc_driver *d);
// The AUTH exchange over the session's SASL client connection (client_auth.cpp): once per
// connection; success sets smtp_sasl_client_done.
void smtpc_authenticate(smtpc_driver *d);
// True when the EHLO keyword list offers `keyword` (ignoring case).
bool smtpc_offered(smtp_context *c, const char *keyword);
// One command line through smtp_write, checked with try_smtp.
void smtpc_command(smtpc_frame *f, const char *text, int32_t len, smtp_flush_type flush, int32_t timeout_option);
bool smtpc_lmtp_channel(const mm_channel *ch);
// The RSET and MAIL FROM checks of the transaction.
int32_t smtpc_rset_check(smtpc_driver *d, bool no_reply_returns);
int32_t smtpc_mail_from_check(smtpc_driver *d, bool no_reply_returns);

#endif
