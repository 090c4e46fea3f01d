/*
 * Kernel side of the fake switch driver: exports the register functions of
 * tests/fake_switch.c (built into this module unchanged) and lists their record
 * in /proc/athrs27_log as "R|W REGISTER VALUE" lines, the format of
 * hwqos_replay. Writing anything to the file empties the record.
 *
 * The record has no lock of its own: its only caller, hwqos, serialises its
 * calls with its write handler's mutex, and the log is read and emptied between
 * commands.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

#include "fake_switch.h"
#include "hwqos_core.h"

EXPORT_SYMBOL(athrs27_mdio_read);
EXPORT_SYMBOL(athrs27_mdio_write);

static int fake_log_show(struct seq_file *m, void *v)
{
    const SwitchOp *ops = fake_switch_ops();
    unsigned int i, count = fake_switch_count();

    (void)v;
    for (i = 0; i < count; i++)
        seq_printf(m, "%c %08x %08x\n", ops[i].kind, ops[i].reg, ops[i].value);
    if (fake_switch_overflowed())
        seq_puts(m, "overflow\n");
    return 0;
}

static int fake_log_open(struct inode *inode, struct file *file)
{
    (void)inode;
    return single_open(file, fake_log_show, NULL);
}

static ssize_t fake_log_clear(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
    (void)file;
    (void)ubuf;
    (void)ppos;
    fake_switch_clear_log();
    return count;
}

static const struct proc_ops fake_log_ops = {
    .proc_open = fake_log_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
    .proc_write = fake_log_clear,
};

static int __init fake_init(void)
{
    fake_switch_reset();
    if (proc_create("athrs27_log", 0600, NULL, &fake_log_ops) == NULL)
        return -ENOMEM;
    return 0;
}

static void __exit fake_exit(void)
{
    remove_proc_entry("athrs27_log", NULL);
}

module_init(fake_init);
module_exit(fake_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Fake Atheros S27 switch driver for tests");
