// SPDX-License-Identifier: GPL-2.0
/*
 * The camera's ION allocator ("/dev/ion", legacy handle interface) and ISP
 * driver ("/dev/isp_char") as kernel devices, for programs that take no
 * preload: framepusher-static in the box of scripts/camera-box.sh, where
 * vivid is the capture driver. The allocator hands out zeroed kernel memory
 * that a descriptor from ION_IOC_MAP maps shared; the ISP takes every command
 * of its family and answers 0, as libcamsim's does, without checking records.
 *
 * With video=PATH (a node of the real capture driver) a third device,
 * "/dev/camsim-video0", passes every open, ioctl, read and poll to that
 * driver and reports a planar YUV 4:2:0 format's bytesperline as the camera's
 * driver does, what libcamsim's CAMSIM_REAL_STRIDE=camera does for a program
 * that takes the preload. "/dev/camsim-video0-stream" is the same with the
 * driver's read() left out of QUERYCAP's answer, as CAMSIM_CAPS=stream does,
 * so that the program streams into user pointers of the ION pool above. The
 * box mounts one of them over "/dev/video0" for framepusher-static alone;
 * PATH is another name of the driver's node, so that the driver is still
 * found behind that mount.
 */
#include <linux/anon_inodes.h>
#include <linux/file.h>
#include <linux/fs.h>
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
	b->mem = vmalloc_user(b->len);
	if (!b->mem) {
		kfree(b);
		return -ENOMEM;
	}
	kref_init(&b->ref);
	mutex_lock(&c->lock);
	id = idr_alloc(&c->handles, b, 1, 0, GFP_KERNEL);
	mutex_unlock(&c->lock);
	if (id < 0) {
		kref_put(&b->ref, camsim_buffer_free);
		return id;
	}
	a.handle = id;
	return copy_to_user(arg, &a, sizeof(a)) ? -EFAULT : 0;
}

static long camsim_ion_map(struct camsim_client *c, void __user *arg)
{
	struct camsim_ion_fd_data d;
	struct camsim_buffer *b;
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
	fd = anon_inode_getfd("camsim-ion-pool", &camsim_pool_fops, b, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		kref_put(&b->ref, camsim_buffer_free);
		return fd;
	}
	d.fd = fd;
	/* The descriptor is the caller's now, whatever the copy does. */
	return copy_to_user(arg, &d, sizeof(d)) ? -EFAULT : 0;
}

static long camsim_ion_free(struct camsim_client *c, void __user *arg)
{
	struct camsim_ion_handle_data h;
	struct camsim_buffer *b;

	if (copy_from_user(&h, arg, sizeof(h)))
		return -EFAULT;
	mutex_lock(&c->lock);
	b = idr_remove(&c->handles, h.handle);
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

/* Every command of the ISP family ('I', numbers from 0x40) succeeds. */
static long camsim_isp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (_IOC_TYPE(cmd) != 'I' || _IOC_NR(cmd) < 0x40)
		return -ENOTTY;
	return arg ? 0 : -EFAULT;
}

static const struct file_operations camsim_isp_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = camsim_isp_ioctl,
	.compat_ioctl = camsim_isp_ioctl,
};

static char *video;
module_param(video, charp, 0444);
MODULE_PARM_DESC(video, "the real capture driver's node that /dev/camsim-video0 passes on to");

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
	v->real = filp_open(video, file->f_flags & (O_ACCMODE | O_NONBLOCK), 0);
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
	struct file *real = ((struct camsim_video *)file->private_data)->real;

	if (!real->f_op->read)
		return -EINVAL;
	return real->f_op->read(real, buf, count, &real->f_pos);
}

static __poll_t camsim_video_poll(struct file *file, struct poll_table_struct *wait)
{
	return vfs_poll(((struct camsim_video *)file->private_data)->real, wait);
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

static int __init camsim_init(void)
{
	int rc = misc_register(&camsim_ion_dev);

	if (rc)
		return rc;
	rc = misc_register(&camsim_isp_dev);
	if (rc)
		goto no_isp;
	if (!video)
		return 0;
	rc = misc_register(&camsim_video_devs[0]);
	if (rc)
		goto no_video;
	rc = misc_register(&camsim_video_devs[1]);
	if (!rc)
		return 0;
	misc_deregister(&camsim_video_devs[0]);
no_video:
	misc_deregister(&camsim_isp_dev);
no_isp:
	misc_deregister(&camsim_ion_dev);
	return rc;
}

static void __exit camsim_exit(void)
{
	if (video) {
		misc_deregister(&camsim_video_devs[1]);
		misc_deregister(&camsim_video_devs[0]);
	}
	misc_deregister(&camsim_isp_dev);
	misc_deregister(&camsim_ion_dev);
}

module_init(camsim_init);
module_exit(camsim_exit);
MODULE_DESCRIPTION("The camera's ION allocator and ISP driver, simulated in the kernel, and its capture driver's format on a real one");
MODULE_LICENSE("GPL");
