// SPDX-License-Identifier: GPL-2.0
/*
 * The camera's ION allocator ("/dev/ion", legacy handle interface) and ISP
 * driver ("/dev/isp_char") as kernel devices, for programs that take no
 * preload: framepusher-static in the box of scripts/camera-box.sh, where
 * vivid is the capture driver. The allocator hands out zeroed kernel memory
 * that a descriptor from ION_IOC_MAP maps shared, up to ion_limit_mb MiB in
 * all, which keeps a 32-bit kernel's vmalloc area for the rest of the box.
 * The ISP takes every command of its family (isp_family.h, which
 * scripts/camera-box.sh writes from the program's own table) as libcamsim's
 * does, with the 4 bytes its code names as the record, and keeps the commands
 * it took as lines that a read of "/dev/isp_char" returns and removes, in the
 * form of libcamsim's CAMSIM_LOG, so that a test compares the two.
 *
 * With video=PATH (a node of the real capture driver) a third device,
 * "/dev/camsim-video0", passes every open, ioctl, read and poll to that
 * driver and reports a planar YUV 4:2:0 format's bytesperline as the camera's
 * driver does, what libcamsim's CAMSIM_REAL_STRIDE=camera does for a program
 * that takes the preload. "/dev/camsim-video0-stream" is the same with the
 * driver's read() left out of QUERYCAP's answer, as CAMSIM_CAPS=stream does,
 * so that the program streams into user pointers of the ION pool above. The
 * box mounts one of them over "/dev/video0" for framepusher-static alone.
 * PATH is resolved once, at load, and must be a V4L2 character device: an
 * open then looks up no name in the caller's mount namespace, where PATH may
 * be this module's own node, and the box can name "/dev/video0" itself.
 */
#include <linux/anon_inodes.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/namei.h>
#include <linux/idr.h>
#include <linux/kref.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/poll.h>
#include <linux/vmalloc.h>
#include <linux/videodev2.h>
#include <media/v4l2-dev.h>

#include "isp_family.h"

/* The legacy ION requests as the 32-bit camera issues them. */
struct camsim_ion_allocation_data {
	u32 len;
	u32 align;
	u32 heap_id_mask;
	u32 flags;
	s32 handle;
};

struct camsim_ion_fd_data {
	s32 handle;
	s32 fd;
};

struct camsim_ion_handle_data {
	s32 handle;
};

#define CAMSIM_ION_IOC_ALLOC _IOWR('I', 0, struct camsim_ion_allocation_data)
#define CAMSIM_ION_IOC_FREE _IOWR('I', 1, struct camsim_ion_handle_data)
#define CAMSIM_ION_IOC_MAP _IOWR('I', 2, struct camsim_ion_fd_data)
static_assert(CAMSIM_ION_IOC_ALLOC == 0xc0144900);
static_assert(CAMSIM_ION_IOC_MAP == 0xc0084902);

/* At most the camera's pool: 24 MiB. */
#define CAMSIM_ION_MAX_LEN (24u << 20)

/* Four of the camera's pools: a viewer takes one. */
static unsigned int ion_limit_mb = 96;
module_param(ion_limit_mb, uint, 0444);
MODULE_PARM_DESC(ion_limit_mb, "the MiB that all pools of /dev/ion together may take");
static atomic_long_t camsim_ion_bytes = ATOMIC_LONG_INIT(0);

struct camsim_buffer {
	struct kref ref;
	void *mem;
	size_t len;
};

/* One open of "/dev/ion": its handles. */
struct camsim_client {
	struct mutex lock;
	struct idr handles;
};

static void camsim_buffer_free(struct kref *ref)
{
	struct camsim_buffer *b = container_of(ref, struct camsim_buffer, ref);

	vfree(b->mem);
	atomic_long_sub(b->len, &camsim_ion_bytes);
	kfree(b);
}

static int camsim_pool_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct camsim_buffer *b = file->private_data;

	return remap_vmalloc_range(vma, b->mem, vma->vm_pgoff);
}

static int camsim_pool_release(struct inode *inode, struct file *file)
{
	struct camsim_buffer *b = file->private_data;

	kref_put(&b->ref, camsim_buffer_free);
	return 0;
}

static const struct file_operations camsim_pool_fops = {
	.owner = THIS_MODULE,
	.mmap = camsim_pool_mmap,
	.release = camsim_pool_release,
};

static int camsim_ion_open(struct inode *inode, struct file *file)
{
	struct camsim_client *c = kzalloc(sizeof(*c), GFP_KERNEL);

	if (!c)
		return -ENOMEM;
	mutex_init(&c->lock);
	idr_init(&c->handles);
	file->private_data = c;
	return 0;
}

static int camsim_put_handle(int id, void *p, void *data)
{
	if (p)
		kref_put(&((struct camsim_buffer *)p)->ref, camsim_buffer_free);
	return 0;
}

static int camsim_ion_release(struct inode *inode, struct file *file)
{
	struct camsim_client *c = file->private_data;

	idr_for_each(&c->handles, camsim_put_handle, NULL);
	idr_destroy(&c->handles);
	kfree(c);
	return 0;
}

/* Takes LEN bytes of the limit; a clear line when they are not there. */
static bool camsim_ion_reserve(size_t len)
{
	long limit = (long)ion_limit_mb << 20;

	if (atomic_long_add_return(len, &camsim_ion_bytes) <= limit)
		return true;
	atomic_long_sub(len, &camsim_ion_bytes);
	pr_warn_ratelimited("camsim_kernel: /dev/ion refuses %zu bytes: %ld of ion_limit_mb=%u MiB are taken\n",
			    len, atomic_long_read(&camsim_ion_bytes), ion_limit_mb);
	return false;
}

static long camsim_ion_alloc(struct camsim_client *c, void __user *arg)
{
	struct camsim_ion_allocation_data a;
	struct camsim_buffer *b;
	int id;

	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (a.len == 0 || a.len > CAMSIM_ION_MAX_LEN)
		return -ENOMEM;
	b = kzalloc(sizeof(*b), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	b->len = PAGE_ALIGN(a.len);
	if (!camsim_ion_reserve(b->len)) {
		kfree(b);
		return -ENOMEM;
	}
	b->mem = vmalloc_user(b->len);
	if (!b->mem) {
		atomic_long_sub(b->len, &camsim_ion_bytes);
		kfree(b);
		return -ENOMEM;
	}
	kref_init(&b->ref);
	/* The handle is reserved empty, so that no other call of the client
	 * finds it before the caller has it. */
	mutex_lock(&c->lock);
	id = idr_alloc(&c->handles, NULL, 1, 0, GFP_KERNEL);
	mutex_unlock(&c->lock);
	if (id < 0) {
		kref_put(&b->ref, camsim_buffer_free);
		return id;
	}
	a.handle = id;
	if (copy_to_user(arg, &a, sizeof(a))) {
		mutex_lock(&c->lock);
		idr_remove(&c->handles, id);
		mutex_unlock(&c->lock);
		kref_put(&b->ref, camsim_buffer_free);
		return -EFAULT;
	}
	mutex_lock(&c->lock);
	idr_replace(&c->handles, b, id);
	mutex_unlock(&c->lock);
	return 0;
}

static long camsim_ion_map(struct camsim_client *c, void __user *arg)
{
	struct camsim_ion_fd_data d;
	struct camsim_buffer *b;
	struct file *pool;
	int fd;

	if (copy_from_user(&d, arg, sizeof(d)))
		return -EFAULT;
	mutex_lock(&c->lock);
	b = idr_find(&c->handles, d.handle);
	if (b)
		kref_get(&b->ref);
	mutex_unlock(&c->lock);
	if (!b)
		return -EINVAL;
	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		kref_put(&b->ref, camsim_buffer_free);
		return fd;
	}
	pool = anon_inode_getfile("camsim-ion-pool", &camsim_pool_fops, b, O_RDWR);
	if (IS_ERR(pool)) {
		put_unused_fd(fd);
		kref_put(&b->ref, camsim_buffer_free);
		return PTR_ERR(pool);
	}
	/* The descriptor becomes the caller's only once the caller knows it. */
	d.fd = fd;
	if (copy_to_user(arg, &d, sizeof(d))) {
		put_unused_fd(fd);
		fput(pool);
		return -EFAULT;
	}
	fd_install(fd, pool);
	return 0;
}

static long camsim_ion_free(struct camsim_client *c, void __user *arg)
{
	struct camsim_ion_handle_data h;
	struct camsim_buffer *b;

	if (copy_from_user(&h, arg, sizeof(h)))
		return -EFAULT;
	mutex_lock(&c->lock);
	/* A handle that ALLOC still reserves is not there yet. */
	b = idr_find(&c->handles, h.handle);
	if (b)
		idr_remove(&c->handles, h.handle);
	mutex_unlock(&c->lock);
	if (!b)
		return -EINVAL;
	kref_put(&b->ref, camsim_buffer_free);
	return 0;
}

static long camsim_ion_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct camsim_client *c = file->private_data;

	switch (cmd) {
	case CAMSIM_ION_IOC_ALLOC:
		return camsim_ion_alloc(c, (void __user *)arg);
	case CAMSIM_ION_IOC_MAP:
		return camsim_ion_map(c, (void __user *)arg);
	case CAMSIM_ION_IOC_FREE:
		return camsim_ion_free(c, (void __user *)arg);
	default:
		return -ENOTTY;
	}
}

static const struct file_operations camsim_ion_fops = {
	.owner = THIS_MODULE,
	.open = camsim_ion_open,
	.release = camsim_ion_release,
	.unlocked_ioctl = camsim_ion_ioctl,
	.compat_ioctl = camsim_ion_ioctl,
};

/* The ISP command family, in the program's order: code and name. */
#define CAMSIM_ISP_DIR_write _IOC_WRITE
#define CAMSIM_ISP_DIR_read _IOC_READ
#define CAMSIM_ISP_ROW(name, dir, number) { _IOC(CAMSIM_ISP_DIR_##dir, 'I', number, 4), #name },
static const struct camsim_isp_command {
	u32 code;
	const char *name;
} camsim_isp_commands[] = { AK_ISP_COMMANDS(CAMSIM_ISP_ROW) };
#define CAMSIM_ISP_COUNT ARRAY_SIZE(camsim_isp_commands)
static_assert(_IOC(_IOC_WRITE, 'I', 0x69, 4) == 0x40044969);

/* What libcamsim takes at most of a sensor script. */
#define CAMSIM_ISP_MAX_SCRIPT_WORDS (1u << 16)

/* The sensor script's reference, the record of ak_isp_sensor_load_conf. */
struct camsim_isp_script_ref {
	u32 words;
	const void __user *script;
};

/* The record last set by each write command, for its read partner; the
 * lines of the commands taken, until a read takes them. */
static DEFINE_MUTEX(camsim_isp_lock);
static u8 camsim_isp_last[CAMSIM_ISP_COUNT][4];
static int camsim_isp_partner[CAMSIM_ISP_COUNT];
#define CAMSIM_ISP_LOG_MAX (64u << 10)
static char *camsim_isp_log;
static size_t camsim_isp_log_len;
static unsigned long camsim_isp_log_dropped;

/* A read command's setter: "_get_" becomes "_set_"; -1 when there is none. */
static void camsim_isp_find_partners(void)
{
	size_t i, j;

	for (i = 0; i < CAMSIM_ISP_COUNT; ++i) {
		const char *name = camsim_isp_commands[i].name, *get = strstr(name, "_get_");

		camsim_isp_partner[i] = -1;
		if (_IOC_DIR(camsim_isp_commands[i].code) != _IOC_READ || !get)
			continue;
		for (j = 0; j < CAMSIM_ISP_COUNT; ++j) {
			const char *other = camsim_isp_commands[j].name;
			size_t at = get - name;

			if (strlen(other) == strlen(name) && !strncmp(other, name, at) &&
			    !strncmp(other + at, "_set_", 5) && !strcmp(other + at + 5, get + 5))
				camsim_isp_partner[i] = j;
		}
	}
}

static const char *camsim_errno_name(long rc)
{
	switch (rc) {
	case 0: return "-";
	case -EFAULT: return "EFAULT";
	case -EINVAL: return "EINVAL";
	case -ENOMEM: return "ENOMEM";
	case -ENOTTY: return "ENOTTY";
	default: return "E?";
	}
}

/* One line as libcamsim's log has it: DEVICE REQUEST CODE RESULT ERRNO [NOTE]. */
static void camsim_isp_log_line(const char *name, unsigned int cmd, long rc, const char *note)
{
	char line[160];
	int n = scnprintf(line, sizeof(line), "isp_char %s 0x%08x %d %s%s%s\n", name, cmd, rc < 0 ? -1 : 0,
			  camsim_errno_name(rc), *note ? " " : "", note);

	mutex_lock(&camsim_isp_lock);
	if (camsim_isp_log_len + n <= CAMSIM_ISP_LOG_MAX) {
		memcpy(camsim_isp_log + camsim_isp_log_len, line, n);
		camsim_isp_log_len += n;
	} else {
		camsim_isp_log_dropped++;
	}
	mutex_unlock(&camsim_isp_lock);
}

static long camsim_isp_load_conf(void __user *arg, char *note, size_t size)
{
	struct camsim_isp_script_ref ref;
	void *script;

	if (copy_from_user(&ref, arg, sizeof(ref)))
		return -EFAULT;
	if (ref.words > CAMSIM_ISP_MAX_SCRIPT_WORDS)
		return -EINVAL;
	if (!ref.script && ref.words)
		return -EFAULT;
	/* Read whole, as the driver takes it. */
	script = vmemdup_user(ref.script, (size_t)ref.words * 4);
	if (IS_ERR(script))
		return PTR_ERR(script);
	kvfree(script);
	scnprintf(note, size, "words=%u", ref.words);
	return 0;
}

static long camsim_isp_command(size_t i, void __user *arg, char *note, size_t size)
{
	u8 record[4];
	int p;

	if (i == 0)
		return camsim_isp_load_conf(arg, note, size);
	if (_IOC_DIR(camsim_isp_commands[i].code) == _IOC_READ) {
		p = camsim_isp_partner[i];
		mutex_lock(&camsim_isp_lock);
		if (p >= 0)
			memcpy(record, camsim_isp_last[p], sizeof(record));
		else
			memset(record, 0, sizeof(record));
		mutex_unlock(&camsim_isp_lock);
		return copy_to_user(arg, record, sizeof(record)) ? -EFAULT : 0;
	}
	if (copy_from_user(record, arg, sizeof(record)))
		return -EFAULT;
	mutex_lock(&camsim_isp_lock);
	memcpy(camsim_isp_last[i], record, sizeof(record));
	mutex_unlock(&camsim_isp_lock);
	scnprintf(note, size, "data=%*phN", (int)sizeof(record), record);
	return 0;
}

/* Every command of the family succeeds with a readable record; others are
 * not this driver's. */
static long camsim_isp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	char note[48] = "";
	const char *name = "unknown";
	long rc = -ENOTTY;
	size_t i;

	for (i = 0; i < CAMSIM_ISP_COUNT; ++i) {
		if (camsim_isp_commands[i].code != cmd)
			continue;
		name = camsim_isp_commands[i].name;
		rc = arg ? camsim_isp_command(i, (void __user *)arg, note, sizeof(note)) : -EFAULT;
		break;
	}
	camsim_isp_log_line(name, cmd, rc, note);
	return rc;
}

/* The lines logged so far, whole lines only; they are gone once read. */
static ssize_t camsim_isp_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	char tail[48];
	size_t n;
	int t = 0;

	mutex_lock(&camsim_isp_lock);
	if (camsim_isp_log_len == 0 && camsim_isp_log_dropped) {
		t = scnprintf(tail, sizeof(tail), "isp_char log full: %lu lines dropped\n", camsim_isp_log_dropped);
		camsim_isp_log_dropped = 0;
	}
	if (t) {
		n = min_t(size_t, count, t);
		mutex_unlock(&camsim_isp_lock);
		return copy_to_user(buf, tail, n) ? -EFAULT : n;
	}
	n = min(count, camsim_isp_log_len);
	while (n > 0 && n < camsim_isp_log_len && camsim_isp_log[n - 1] != '\n')
		--n;
	if (n == 0 && camsim_isp_log_len > 0) {
		mutex_unlock(&camsim_isp_lock);
		return -EINVAL;
	}
	if (copy_to_user(buf, camsim_isp_log, n)) {
		mutex_unlock(&camsim_isp_lock);
		return -EFAULT;
	}
	memmove(camsim_isp_log, camsim_isp_log + n, camsim_isp_log_len - n);
	camsim_isp_log_len -= n;
	mutex_unlock(&camsim_isp_lock);
	return n;
}

static const struct file_operations camsim_isp_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = camsim_isp_ioctl,
	.compat_ioctl = camsim_isp_ioctl,
	.read = camsim_isp_read,
	.llseek = no_llseek,
};

static char *video;
module_param(video, charp, 0444);
MODULE_PARM_DESC(video, "the real capture driver's node that /dev/camsim-video0 passes on to");
/* video= as resolved at load. */
static struct path camsim_video_path;

/* One open of "/dev/camsim-video0": the driver's own open file, and the
 * bytesperline the driver last reported for a width, so that a format handed
 * back unchanged reaches the driver as the driver gave it. */
struct camsim_video {
	struct file *real;
	u32 hidden_caps;
	u32 width;
	u32 bytesperline;
};

/* The camera's driver reports bytesperline x height as the whole frame. */
static u32 camsim_camera_bytesperline(u32 width)
{
	return (3 * width + 1) / 2;
}

static bool camsim_planar_420(const struct v4l2_format *f)
{
	return f->type == V4L2_BUF_TYPE_VIDEO_CAPTURE && f->fmt.pix.pixelformat == V4L2_PIX_FMT_YUV420;
}

static struct miscdevice camsim_video_devs[2];

static int camsim_video_open(struct inode *inode, struct file *file)
{
	/* The misc core leaves the device opened here. */
	bool stream = file->private_data == &camsim_video_devs[1];
	struct camsim_video *v = kzalloc(sizeof(*v), GFP_KERNEL);

	if (!v)
		return -ENOMEM;
	v->hidden_caps = stream ? V4L2_CAP_READWRITE : 0;
	v->real = dentry_open(&camsim_video_path, file->f_flags & (O_ACCMODE | O_NONBLOCK), current_cred());
	if (IS_ERR(v->real)) {
		int rc = PTR_ERR(v->real);

		kfree(v);
		return rc;
	}
	file->private_data = v;
	return 0;
}

static int camsim_video_release(struct inode *inode, struct file *file)
{
	struct camsim_video *v = file->private_data;

	fput(v->real);
	kfree(v);
	return 0;
}

/*
 * The driver's open file, with O_NONBLOCK as the caller's file has it now:
 * fcntl and FIONBIO change only the caller's, and the driver decides by its
 * own whether DQBUF and read wait.
 */
static struct file *camsim_real_file(struct file *file)
{
	struct file *real = ((struct camsim_video *)file->private_data)->real;
	unsigned int nonblock = READ_ONCE(file->f_flags) & O_NONBLOCK;

	if ((READ_ONCE(real->f_flags) & O_NONBLOCK) != nonblock) {
		spin_lock(&real->f_lock);
		real->f_flags = (real->f_flags & ~O_NONBLOCK) | nonblock;
		spin_unlock(&real->f_lock);
	}
	return real;
}

static long camsim_real_ioctl(struct camsim_video *v, unsigned int cmd, unsigned long arg)
{
	if (!v->real->f_op->unlocked_ioctl)
		return -ENOTTY;
	return v->real->f_op->unlocked_ioctl(v->real, cmd, arg);
}

/*
 * G_FMT, S_FMT and TRY_FMT: the camera's bytesperline sent back becomes the
 * driver's own (0, the driver's choice, for a width it has not reported), and
 * the driver's answer the camera's. The driver reads and writes the caller's
 * structure, so the rewritten request goes there first; a refusal leaves the
 * caller's structure as it was.
 */
static long camsim_video_format(struct camsim_video *v, unsigned int cmd, void __user *arg)
{
	struct v4l2_format sent, f;
	long rc;

	if (copy_from_user(&sent, arg, sizeof(sent)))
		return -EFAULT;
	f = sent;
	if (cmd != VIDIOC_G_FMT && camsim_planar_420(&f) &&
	    f.fmt.pix.bytesperline == camsim_camera_bytesperline(f.fmt.pix.width)) {
		f.fmt.pix.bytesperline = v->width == f.fmt.pix.width ? v->bytesperline : 0;
		if (copy_to_user(arg, &f, sizeof(f)))
			return -EFAULT;
	}
	rc = camsim_real_ioctl(v, cmd, (unsigned long)arg);
	if (rc < 0) {
		if (copy_to_user(arg, &sent, sizeof(sent)))
			return -EFAULT;
		return rc;
	}
	if (copy_from_user(&f, arg, sizeof(f)))
		return -EFAULT;
	if (!camsim_planar_420(&f))
		return rc;
	v->width = f.fmt.pix.width;
	v->bytesperline = f.fmt.pix.bytesperline;
	f.fmt.pix.bytesperline = camsim_camera_bytesperline(f.fmt.pix.width);
	return copy_to_user(arg, &f, sizeof(f)) ? -EFAULT : rc;
}

static long camsim_video_querycap(struct camsim_video *v, void __user *arg)
{
	struct v4l2_capability cap;
	long rc = camsim_real_ioctl(v, VIDIOC_QUERYCAP, (unsigned long)arg);

	if (rc < 0 || !v->hidden_caps)
		return rc;
	if (copy_from_user(&cap, arg, sizeof(cap)))
		return -EFAULT;
	cap.capabilities &= ~v->hidden_caps;
	cap.device_caps &= ~v->hidden_caps;
	return copy_to_user(arg, &cap, sizeof(cap)) ? -EFAULT : rc;
}

static long camsim_video_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct camsim_video *v = file->private_data;

	camsim_real_file(file);
	switch (cmd) {
	case VIDIOC_G_FMT:
	case VIDIOC_S_FMT:
	case VIDIOC_TRY_FMT:
		return camsim_video_format(v, cmd, (void __user *)arg);
	case VIDIOC_QUERYCAP:
		return camsim_video_querycap(v, (void __user *)arg);
	default:
		return camsim_real_ioctl(v, cmd, arg);
	}
}

static ssize_t camsim_video_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	struct file *real = camsim_real_file(file);

	if (!real->f_op->read)
		return -EINVAL;
	return real->f_op->read(real, buf, count, &real->f_pos);
}

static __poll_t camsim_video_poll(struct file *file, struct poll_table_struct *wait)
{
	return vfs_poll(camsim_real_file(file), wait);
}

/* No compat_ioctl: the box's kernel is 32-bit like the camera's. */
static const struct file_operations camsim_video_fops = {
	.owner = THIS_MODULE,
	.open = camsim_video_open,
	.release = camsim_video_release,
	.unlocked_ioctl = camsim_video_ioctl,
	.read = camsim_video_read,
	.poll = camsim_video_poll,
	.llseek = no_llseek,
};

static struct miscdevice camsim_ion_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "ion",
	.fops = &camsim_ion_fops,
	.mode = 0666,
};

static struct miscdevice camsim_isp_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "isp_char",
	.fops = &camsim_isp_fops,
	.mode = 0666,
};

static struct miscdevice camsim_video_devs[2] = {
	{ .minor = MISC_DYNAMIC_MINOR, .name = "camsim-video0", .fops = &camsim_video_fops, .mode = 0666 },
	{ .minor = MISC_DYNAMIC_MINOR, .name = "camsim-video0-stream", .fops = &camsim_video_fops, .mode = 0666 },
};

/* video= names a V4L2 character device; anything else is refused at load. */
static int camsim_resolve_video(void)
{
	struct inode *inode;
	int rc = kern_path(video, LOOKUP_FOLLOW, &camsim_video_path);

	if (rc) {
		pr_err("camsim_kernel: video=%s: no such node (%d)\n", video, rc);
		return rc;
	}
	inode = d_backing_inode(camsim_video_path.dentry);
	if (S_ISCHR(inode->i_mode) && imajor(inode) == VIDEO_MAJOR)
		return 0;
	pr_err("camsim_kernel: video=%s is not a V4L2 character device\n", video);
	path_put(&camsim_video_path);
	return -ENODEV;
}

static int camsim_register_video(void)
{
	int rc = camsim_resolve_video();

	if (rc)
		return rc;
	rc = misc_register(&camsim_video_devs[0]);
	if (rc)
		goto no_first;
	rc = misc_register(&camsim_video_devs[1]);
	if (!rc)
		return 0;
	misc_deregister(&camsim_video_devs[0]);
no_first:
	path_put(&camsim_video_path);
	return rc;
}

static int __init camsim_init(void)
{
	int rc;

	camsim_isp_find_partners();
	camsim_isp_log = kvmalloc(CAMSIM_ISP_LOG_MAX, GFP_KERNEL);
	if (!camsim_isp_log)
		return -ENOMEM;
	rc = misc_register(&camsim_ion_dev);
	if (rc)
		goto no_ion;
	rc = misc_register(&camsim_isp_dev);
	if (rc)
		goto no_isp;
	if (!video)
		return 0;
	rc = camsim_register_video();
	if (!rc)
		return 0;
	misc_deregister(&camsim_isp_dev);
no_isp:
	misc_deregister(&camsim_ion_dev);
no_ion:
	kvfree(camsim_isp_log);
	return rc;
}

static void __exit camsim_exit(void)
{
	if (video) {
		misc_deregister(&camsim_video_devs[1]);
		misc_deregister(&camsim_video_devs[0]);
		path_put(&camsim_video_path);
	}
	misc_deregister(&camsim_isp_dev);
	misc_deregister(&camsim_ion_dev);
	kvfree(camsim_isp_log);
}

module_init(camsim_init);
module_exit(camsim_exit);
MODULE_DESCRIPTION("The camera's ION allocator and ISP driver, simulated in the kernel, and its capture driver's format on a real one");
MODULE_LICENSE("GPL");
