import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import UpdateToast from '../src/components/UpdateToast.vue';
import { installFakeNative } from './support/fake-native.js';
import { flush } from './support/page.js';

const MB = 1024 * 1024;
let native;
let wrapper;
let warn;

const toast = () => wrapper.find('.toast');
const title = () => wrapper.find('.title').text();
const progressText = () => wrapper.find('.progress-text').text();
const fillWidth = () => wrapper.find('.fill').element.style.width;
const buttons = () => wrapper.findAll('button').map((button) => button.text());

async function send(event, payload) {
  native.emit(event, payload);
  await flush();
}

beforeEach(async () => {
  native = installFakeNative(globalThis);
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  wrapper = mount(UpdateToast);
  await flush();
});

afterEach(() => {
  wrapper?.unmount();
  warn.mockRestore();
});

describe('the update notice', () => {
  it('subscribes to its four events in order and shows nothing until an update is announced', () => {
    expect(native.log).toEqual([
      'listen update://available',
      'listen update://progress',
      'listen update://ready',
      'listen update://error',
    ]);
    expect(toast().exists()).toBe(false);
  });

  it('keeps an error before any announcement in the console only', async () => {
    await send('update://error', '网络错误');
    expect(toast().exists()).toBe(false);
    expect(warn).toHaveBeenCalledWith('[update] 更新失败:', '网络错误');
  });

  it('announces the download with the notes as text, keeping their line breaks', async () => {
    await send('update://available', { version: '1.2.0', notes: '修复<b>问题</b>\n提升稳定性' });
    expect(title()).toBe('发现新版本 v1.2.0');
    expect(wrapper.find('.notes').element.textContent).toBe('修复<b>问题</b>\n提升稳定性');
    expect(wrapper.find('.notes b').exists()).toBe(false);
    expect(progressText()).toBe('正在后台下载…');
    expect(fillWidth()).toBe('0%');
    expect(buttons()).toEqual(['稍后（后台继续下载）']);
  });

  it('shows nothing for an announcement without a record, and forgets the one before', async () => {
    await send('update://available', null);
    expect(toast().exists()).toBe(false);
    await send('update://available', { version: '1.2.0', notes: null });
    expect(title()).toBe('发现新版本 v1.2.0');
    await send('update://available', null);
    expect(toast().exists()).toBe(false);
    // With nothing announced, a failure stays in the console.
    await send('update://error', '下载中断');
    expect(toast().exists()).toBe(false);
  });

  it.each([
    ['without a version', { version: '', notes: null }, '发现新版本', false],
    ['without notes', { version: '2.0.0', notes: null }, '发现新版本 v2.0.0', false],
  ])('announces an update %s', async (_, info, text, hasNotes) => {
    await send('update://available', info);
    expect(title()).toBe(text);
    expect(wrapper.find('.notes').exists()).toBe(hasNotes);
  });

  it.each([
    ['without a total', [{ chunk: MB, total: null }, { chunk: MB / 2, total: null }], '已下载 1.5 MB', '0%'],
    ['with a total', [{ chunk: 2 * MB, total: 10 * MB }, { chunk: 3 * MB, total: 10 * MB }], '50% · 5.0 / 10.0 MB', '50%'],
    ['beyond the total', [{ chunk: 12 * MB, total: 10 * MB }], '100% · 12.0 / 10.0 MB', '100%'],
    ['with a total, then without', [{ chunk: 2 * MB, total: 10 * MB }, { chunk: MB, total: null }], '已下载 3.0 MB', '0%'],
  ])('shows the progress %s', async (_, pieces, text, width) => {
    await send('update://available', { version: '1.2.0', notes: null });
    for (const piece of pieces) await send('update://progress', piece);
    expect(progressText()).toBe(text);
    expect(fillWidth()).toBe(width);
  });

  it('is ready to restart once downloaded, and installs on the restart button', async () => {
    await send('update://available', { version: '1.2.0', notes: null });
    await send('update://progress', { chunk: MB, total: 4 * MB });
    await send('update://ready', { version: '1.2.0' });
    expect(title()).toBe('新版本 v1.2.0 已就绪');
    expect(wrapper.find('.ready').text()).toBe('已下载并校验完成，重启即可生效。');
    expect(wrapper.find('.progress').exists()).toBe(false);
    expect(buttons()).toEqual(['重启升级', '稍后']);
    const release = native.hold('install_update');
    await wrapper.find('button.primary').trigger('click');
    await flush();
    expect(title()).toBe('正在安装 v1.2.0…');
    expect(progressText()).toBe('正在安装，程序即将自动重启…');
    // The download's counter was set to the total when it became ready.
    expect(fillWidth()).toBe('100%');
    expect(buttons()).toEqual([]);
    release();
    await flush();
    expect(native.calls('install_update')).toHaveLength(1);
    expect(title()).toBe('正在安装 v1.2.0…');
  });

  it('shows a refused install as a failure with a retry', async () => {
    native.reject('install_update', { message: '签名校验失败' });
    await send('update://available', { version: '1.2.0', notes: null });
    await send('update://ready', { version: '1.2.0' });
    await wrapper.find('button.primary').trigger('click');
    await flush();
    expect(title()).toBe('新版本 v1.2.0 下载失败');
    expect(wrapper.find('.error').text()).toBe('签名校验失败');
    expect(buttons()).toEqual(['重试', '稍后']);
  });

  it('retries a failed download from the start', async () => {
    await send('update://available', { version: '1.2.0', notes: null });
    await send('update://progress', { chunk: MB, total: 4 * MB });
    await send('update://error', '下载中断');
    expect(title()).toBe('新版本 v1.2.0 下载失败');
    expect(wrapper.find('.error').text()).toBe('下载中断');
    expect(wrapper.find('.progress').exists()).toBe(false);
    const release = native.hold('check_update_cmd');
    await wrapper.find('button.primary').trigger('click');
    await flush();
    expect(native.calls('check_update_cmd')).toHaveLength(1);
    expect(title()).toBe('发现新版本 v1.2.0');
    expect(progressText()).toBe('正在后台下载…');
    expect(wrapper.find('.error').exists()).toBe(false);
    native.reject('check_update_cmd', '无法连接更新服务器');
    release();
    await flush();
    expect(title()).toBe('新版本 v1.2.0 下载失败');
    expect(wrapper.find('.error').text()).toBe('无法连接更新服务器');
  });

  it('hides on later until the next announcement, which starts over', async () => {
    await send('update://available', { version: '1.2.0', notes: null });
    await send('update://progress', { chunk: MB, total: 4 * MB });
    await wrapper.find('button.later').trigger('click');
    expect(toast().exists()).toBe(false);
    await send('update://ready', { version: '1.2.0' });
    expect(toast().exists()).toBe(false);
    await send('update://available', { version: '1.3.0', notes: null });
    expect(title()).toBe('发现新版本 v1.3.0');
    expect(progressText()).toBe('正在后台下载…');
    expect(fillWidth()).toBe('0%');
  });

  it('asks the screens for room at their end only while it shows', async () => {
    const room = () => document.documentElement.style.getPropertyValue('--notice-room');
    expect(room()).toBe('');
    await send('update://available', { version: '1.2.0', notes: null });
    // happy-dom lays nothing out: the notice measures 0 high, which leaves its margin.
    expect(room()).toBe('12px');
    await wrapper.find('button.later').trigger('click');
    await flush();
    expect(room()).toBe('');
    await send('update://available', { version: '1.3.0', notes: null });
    expect(room()).toBe('12px');
    wrapper.unmount();
    wrapper = null;
    expect(room()).toBe('');
  });

  it('unsubscribes from its events when removed', async () => {
    wrapper.unmount();
    wrapper = null;
    await flush();
    expect(native.subscribed()).toEqual([]);
  });
});
