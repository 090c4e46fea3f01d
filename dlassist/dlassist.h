// dlassist: queues, schedules, starts, retries and reports HTTP and FTP
// downloads to the USB storage. Each option runs one operation on the job and
// list files below /var/usb/C/.dlas and the program exits.
#pragma once

// Configuration database handle, opened at start and closed at the end.
// The program is single-threaded: only the main thread touches it.
extern int cfgdb_fd;

// Starts a job's downloader (/usr/sbin/wget) in the background, without a
// shell; from_queue moves the job from .queue to .dling, otherwise it waits
// one second first. Returns 0, or -1 when the job could not leave .queue.
int start_download(const char *job, bool from_queue);

// Deletes a job: kills a running one (kinds 1 and 9) when kill is set, takes
// it out of every list, deletes its job file and status file.
int delete_job(const char *job, int kind, bool kill);

// -d: adds the new job from the database.
int add_download_job();
// -a: applies the user's actions to listed jobs.
int download_action();
// -t: starts due and queued jobs, retries failed ones, deletes marked ones.
int check_download_as();
// -s: writes runninginfo, waitinginfo and schedinfo.
int publish_status_lists();
// -g: copies dl.log into the database.
int publish_download_log();
// -r: restarts the running jobs after a reboot.
int restart_downloads();

// The command line: options "adstrg" run in the order given.
int dlassist_main(int argc, char **argv);
