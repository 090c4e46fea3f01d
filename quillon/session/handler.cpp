// The session handler thread: one CWMP session from the Inform to the
// closing empty POST.
#include "handler.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "auth.h"
#include "comm.h"
#include "cpe_task_list.h"
#include "event.h"
#include "fixed_str.h"
#include "global_res.h"
#include "httparser.h"
#include "httpgen.h"
#include "inform.h"
#include "logger.h"
#include "reply_stream.h"
#include "soaparser.h"
#include "soapgen.h"
#include "transfercomplete.h"

// Session handler thread only; reset by handle_recv_data.
int req_num;
CpeRequest *cpereqnode;
Qbuf *rbuf;
Qbuf *sbuf;

// Written by init_handler on the event loop thread before the thread runs.
pthread_t p_handler;

namespace {

void wait_sem(sem_t *sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

// Returns a buffer to the empty queue.
void free_buf(Qbuf *&b)
{
    if (b != nullptr)
        empty_qbuf_list.append(&empty_qbuf_list, b);
    b = nullptr;
}

// An empty buffer, trying three times one second apart; null when the pool
// stays exhausted.
Qbuf *take_empty_buffer(void)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            sleep(1);
        Qbuf *b = empty_qbuf_list.take(&empty_qbuf_list);
        if (b != nullptr)
            return b;
        LOG(LOG_FAIL, MOD_SESSION, "empty buffer is NULL\n");
    }
    return nullptr;
}

// Makes a new reply document in xmlroot, dropping an unsent one.
bool new_reply_document(void)
{
    if (xmlroot != nullptr) {
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    reply_text_clear();
    return gen_xml_header() != nullptr;
}

void delete_xmltop(void)
{
    if (xmltop != nullptr) {
        mxmlDelete(xmltop);
        xmltop = nullptr;
    }
}

// The last request queued in this session (a malloc'ed copy), kept so that
// a challenge can be answered at once on the same connection; the number of
// requests queued and not yet answered; whether the last request already
// answers a challenge received on this connection.
char *last_request;
int unanswered;
bool answered_challenge;

void forget_last_request(void)
{
    free(last_request);
    last_request = nullptr;
}

// Takes an empty buffer, has fill write a message into it and queues it for
// sending; keep makes it the request a challenge is answered with. 0 or -1.
template <typename Fill> int queue_message(Fill fill, bool keep)
{
    sbuf = take_empty_buffer();
    if (sbuf == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't get empty buffer\n");
        return -1;
    }
    if (!fill(sbuf)) {
        LOG(LOG_FAIL, MOD_SESSION, "savd send data error\n");
        free_buf(sbuf);
        return -1;
    }
    forget_last_request();
    // A message beyond one pool buffer (a long reply) is not copied: a
    // challenge in answer to it ends the session like one that cannot be
    // answered at once, and the retry starts afresh.
    if (keep && sbuf->ext == nullptr)
        last_request = strdup(qbuf_text(sbuf));
    ++unanswered;
    send_qbuf_list.append(&send_qbuf_list, sbuf);
    sbuf = nullptr;
    return 0;
}

// Queues a copy of the last message of the former session, whose
// connection the ACS closed in the middle. 0 or -1.
int resend_last_message(void)
{
    return queue_message(
        [](Qbuf *b) {
            if (strlen(just_sent_buf) < QBUF_DATA_SIZE)
                return copy_field(b->data, QBUF_DATA_SIZE, just_sent_buf) == 0;
            b->ext = strdup(just_sent_buf);
            return b->ext != nullptr;
        },
        true);
}

// The answer to a challenge on a connection the ACS keeps open: the last
// request again, with the Authorization header for the new challenge, on
// the same connection (a Digest nonce may be valid on that connection
// only). False when it cannot be done here: the ACS closes the connection,
// the last request already answered a challenge (the credentials are
// wrong), or another request is still waiting for its answer.
bool answer_challenge_at_once(const char *response)
{
    if (answered_challenge || unanswered != 0 || last_request == nullptr || response_closes_connection(response))
        return false;
    const char *request = last_request;
    last_request = nullptr; // queue_message replaces it
    const int rc = queue_message(
        [request](Qbuf *b) { return add_authorization(request, b->data, &b->ext) != HTTP_GEN_FAILED; }, true);
    free(const_cast<char *>(request));
    if (rc != 0)
        return false;
    answered_challenge = true;
    LOG(LOG_NOTICE, MOD_SESSION, "answer the challenge on the same connection\n");
    sem_post(&SEM_SEND);
    return true;
}

// The first message of a session: the Inform, or the re-sent last message
// when the ACS cut the former session off. 0 or -1 (the session ends).
int first_message(void)
{
    if (disconnected_by_acs == 1 && just_sent_buf != nullptr) {
        disconnected_by_acs = 0;
        LOG(LOG_NOTICE, MOD_SESSION, "resend the last message of the former session\n");
        return resend_last_message();
    }
    disconnected_by_acs = 0;
    if (!new_reply_document() || init_inform() != 0 || save_send_data() != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Trigger Inform Failed\n");
        (void)post_retry();
        return -1;
    }
    return 0;
}

// Requests are pending when some are not yet sent in this session, the ACS
// accepted the Inform and does not hold them back. A request that was sent
// stays in the list until the ACS answers it, but is not sent again in the
// same session unless the ACS asks for a retry.
bool requests_pending(void)
{
    req_num = count_unsent_req();
    return req_num > 0 && hold_req_val == 0 && inform_flag == 1;
}

// The next received message, joined to the held one after DATA_NOT_FULL.
// Returns 1 with the message in rbuf, 0 when the session must end with a
// retry (the connection failed), -1 when it must end without one.
int next_message(bool append)
{
    wait_sem(&SEM_RECV);
    Qbuf *b = recv_qbuf_list.take(&recv_qbuf_list);
    if (b == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Recv buffer is NULL\n");
        return -1;
    }
    // An empty buffer: the connection timed out, failed or was closed.
    while (b->data[0] == '\0') {
        free_buf(b);
        b = recv_qbuf_list.take(&recv_qbuf_list);
        if (b == nullptr) {
            LOG(LOG_NOTICE, MOD_SESSION, "Need to retry\n");
            return 0;
        }
    }
    if (!append || rbuf == nullptr) {
        free_buf(rbuf);
        rbuf = b;
        return 1;
    }
    const size_t held = strnlen(rbuf->data, QBUF_DATA_SIZE);
    const size_t more = strnlen(b->data, QBUF_DATA_SIZE);
    if (held + more >= QBUF_DATA_SIZE) {
        LOG(LOG_FAIL, MOD_SESSION, "received message longer than %d bytes\n", QBUF_DATA_SIZE - 1);
        free_buf(b);
        return -1;
    }
    memcpy(rbuf->data + held, b->data, more + 1);
    free_buf(b);
    return 1;
}

} // namespace

int save_send_data(void)
{
    const int rc = queue_message(
        [](Qbuf *b) { return save_to_sendbuf_ext(xmlroot, b->data, &b->ext) != HTTP_GEN_FAILED; }, true);
    // save_to_sendbuf deletes the document; without a buffer it is dropped.
    if (xmlroot != nullptr) {
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    reply_text_clear();
    if (rc == 0)
        cpe_env_num = 0;
    return rc;
}

int save_empty_post(void)
{
    return queue_message([](Qbuf *b) { return write_empty_post(b->data, QBUF_DATA_SIZE) != HTTP_GEN_FAILED; },
                         false);
}

int handle_hold_req(void)
{
    const int max_envelopes = ACS_MAX_ENVELOPES > 0 ? ACS_MAX_ENVELOPES : 1;
    if (cpe_env_num == 0 && !new_reply_document()) {
        LOG(LOG_FAIL, MOD_SESSION, "Generate xml root failed handle_termination()\n");
        return -1;
    }
    // One message of at most MaxEnvelopes requests; the rest follow when
    // the ACS has answered it. A request stays in the list, marked as sent,
    // until the ACS answers it (its response or a fault deletes it).
    while (cpe_env_num < max_envelopes && (cpereqnode = first_unsent_req()) != nullptr) {
        if (insert_request(cpereqnode, xmlroot) != 0) {
            LOG(LOG_FAIL, MOD_SESSION, "Insert request to xml failed handle_termination()\n");
            cpereqnode = nullptr;
            return -1;
        }
        ++cpe_env_num;
        cpereqnode->sent = 1;
        cpereqnode = nullptr;
        --req_num;
    }
    if (save_send_data() != 0)
        return -1;
    sem_post(&SEM_SEND);
    return 0;
}

int handle_head_method(void)
{
    const int parsed = get_head_method(rbuf->data);
    free_buf(rbuf);
    if (parsed != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "get_head_method: can't get memory avliable");
        return -1;
    }
    if (!new_reply_document())
        return -1;
    cpe_env_num = 0;
    process_soap_head(p[0].header);
    if (process_method(p[0].method) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Process method error\n");
        delete_xmltop();
        return -1;
    }
    int rc = 0;
    if (requests_pending()) {
        rc = handle_hold_req();
    } else {
        rc = save_send_data();
        if (rc == 0)
            sem_post(&SEM_SEND);
    }
    delete_xmltop();
    hold_req_val = 0;
    return rc;
}

void handle_termination(void)
{
    // The tasks queued during the session (reboot, factory reset,
    // diagnostic, ...) run before the connection closes.
    if (exec_task() < 0)
        LOG(LOG_FAIL, MOD_SESSION, "exec_task failed\n");
    free_buf(rbuf);
    free_buf(sbuf);
    forget_last_request();
    delete_xmltop();
    if (xmlroot != nullptr) {
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    reply_text_clear();
    while (recv_qbuf_list.count_of(&recv_qbuf_list) > 0)
        if (recv_qbuf_list.move(&recv_qbuf_list, &empty_qbuf_list) != 0)
            break;
    LOG(LOG_TRACE, MOD_SESSION, "session ends\n");
    stop_comm();
}

void *handle_recv_data(void *)
{
    ACS_MAX_ENVELOPES = 1;
    cpe_env_num = 0;
    inform_flag = 0;
    hold_req_val = 0;
    req_num = 0;
    cpereqnode = nullptr;
    rbuf = nullptr;
    sbuf = nullptr;
    nonce_count = 0;
    last_request = nullptr;
    unanswered = 0;
    answered_challenge = false;
    clear_session_cookies();
    req_list_new_session();
    init_task_list();
    // Transfer results finished since the last session go out in this one.
    if (load_transfer_results() != 0)
        LOG(LOG_FAIL, MOD_SESSION, "transfer results not loaded\n");

    // The thread returns rather than calling pthread_exit: that would unwind
    // through the C library's cancellation, which loads libgcc_s.
    if (first_message() != 0) {
        handle_termination();
        release_thread_stack();
        return nullptr;
    }
    sem_post(&SEM_SEND);

    int last = STATUS_OK;
    for (;;) {
        const int got = next_message(last == DATA_NOT_FULL);
        if (got <= 0) {
            if (got == 0)
                (void)post_retry();
            break;
        }
        last = parse_http_header(rbuf->data);
        // A challenge answered on the same connection must be read whole
        // first, body included, or its rest would look like the answer.
        if (last == STATUS_NEED_AUTH && response_incomplete(rbuf->data) && !response_closes_connection(rbuf->data))
            last = DATA_NOT_FULL;
        if (last != DATA_NOT_FULL) {
            if (unanswered > 0)
                --unanswered;
            if (last != STATUS_NEED_AUTH)
                answered_challenge = false;
        }
        if (last == STATUS_OK) {
            if (handle_head_method() != 0)
                break;
        } else if (last == STATUS_NEED_AUTH) {
            LOG(LOG_NOTICE, MOD_SESSION, "NEED AUTH\n");
            const bool at_once = answer_challenge_at_once(rbuf->data);
            free_buf(rbuf);
            if (at_once)
                continue;
            (void)post_retry();
            break;
        } else if (last == STATUS_NEED_REDIRECTD) {
            free_buf(rbuf);
            if (add_event("6 CONNECTION REQUEST", "") != 0)
                LOG(LOG_FAIL, MOD_SESSION, "add event 6 CONNECTION REQUEST failed\n");
            (void)post_retry();
            break;
        } else if (last == STATUS_NO_CONTENT) {
            LOG(LOG_TRACE, MOD_SESSION, "HTTP data is NULL\n");
            free_buf(rbuf);
            if (requests_pending()) {
                if (handle_hold_req() != 0)
                    break;
                continue;
            }
            // The session ended as it should: a "Connection: close" seen
            // on the way must not make the next session skip its Inform.
            disconnected_by_acs = 0;
            if (save_empty_post() == 0)
                sem_post(&SEM_SEND);
            break;
        } else if (last == DATA_NOT_FULL) {
            LOG(LOG_TRACE, MOD_SESSION, "Data is not full\n");
        } else {
            LOG(LOG_FAIL, MOD_SESSION, "unusable response from the ACS: %d\n", last);
            free_buf(rbuf);
            break;
        }
    }
    handle_termination();
    release_thread_stack();
    return nullptr;
}

int init_handler(void)
{
    int err = 0;
    switch (create_detached_thread(&p_handler, handle_recv_data, nullptr, &err)) {
    case 0:
        return 0;
    case THREAD_ATTR_FAILED:
        LOG(LOG_FAIL, MOD_SESSION, "pthread_attr_init failed .\n");
        break;
    case THREAD_DETACH_FAILED:
        LOG(LOG_FAIL, MOD_SESSION, "pthread_attr_setdetachstate Failed.\n");
        break;
    default:
        LOG(LOG_FAIL, MOD_SESSION, "pthread_create(p_handler) failed, show cause: ? %s\n", thread_error_cause(err));
        break;
    }
    return -1;
}
