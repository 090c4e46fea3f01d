/*
 * hwqos kernel glue: the proc file "driver/sample" and its handlers. The
 * commands themselves are carried out by hwqos_core.c.
 */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>
#include <linux/version.h>

#include "hwqos_core.h"

#define HWQOS_PROC_NAME "driver/sample"

/* Serialises the handlers: guards the core's tables and buf, and the scratch below. */
static DEFINE_MUTEX(hwqos_lock);
/* The bytes of one write, or the text of one read; guarded by hwqos_lock. */
static char hwqos_scratch[HWQOS_BUF_SIZE + 1];

/* Reads the last command, as far as parsing left it, followed by a newline. */
static ssize_t hwqos_proc_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
    const char *buf = hwqos_state()->buf;
    size_t len;
    ssize_t ret;

    (void)file;
    mutex_lock(&hwqos_lock);
    len = strnlen(buf, HWQOS_BUF_SIZE - 1);
    memcpy(hwqos_scratch, buf, len);
    hwqos_scratch[len++] = '\n';
    ret = simple_read_from_buffer(ubuf, count, ppos, hwqos_scratch, len);
    mutex_unlock(&hwqos_lock);
    return ret;
}

/* Carries out one command; a command that is unknown or rejected still counts as written. */
static ssize_t hwqos_proc_write(struct file *file, const char __user *ubuf, size_t count,
                                loff_t *ppos)
{
    (void)file;
    (void)ppos;
    if (count < 2)
        return -EFAULT;
    if (count > HWQOS_CMD_MAX)
        return -EINVAL;
    mutex_lock(&hwqos_lock);
    if (copy_from_user(hwqos_scratch, ubuf, count) != 0) {
        mutex_unlock(&hwqos_lock);
        return -EFAULT;
    }
    (void)hwqos_command(hwqos_scratch, count);
    mutex_unlock(&hwqos_lock);
    return count;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
static const struct proc_ops hwqos_proc_ops = {
    .proc_read = hwqos_proc_read,
    .proc_write = hwqos_proc_write,
    .proc_lseek = default_llseek,
};
#else
static const struct file_operations hwqos_proc_ops = {
    .owner = THIS_MODULE,
    .read = hwqos_proc_read,
    .write = hwqos_proc_write,
    .llseek = default_llseek,
};
#endif

static int __init hwqos_init(void)
{
    /* Writable by root only: a write reprograms the switch. */
    if (proc_create(HWQOS_PROC_NAME, 0644, NULL, &hwqos_proc_ops) == NULL)
        return -ENOMEM;
    return 0;
}

static void __exit hwqos_exit(void)
{
    remove_proc_entry(HWQOS_PROC_NAME, NULL);
}

module_init(hwqos_init);
module_exit(hwqos_exit);
MODULE_LICENSE("Dual BSD");
MODULE_DESCRIPTION("Switch ACL and rate-limit rules from /proc/driver/sample");
