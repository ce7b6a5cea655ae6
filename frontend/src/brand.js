// The brand shown by both screens. The page carries only these defaults: one page build serves
// every brand build of the program, whose brand arrives at boot.
import { reactive } from 'vue';
import { appVersion, getBrand } from './bridge/native.js';

export const brand = reactive({
  name: 'ULVO',
  title: 'ULVO 充电宝智能监测系统',
  subtitle: '充电宝智能监测系统',
});

const asText = (value) => (value === null || value === undefined ? '' : String(value));

export async function applyBrand() {
  try {
    const info = await getBrand();
    if (info && typeof info.title === 'string' && info.title !== '') {
      brand.name = asText(info.name);
      brand.title = info.title;
      brand.subtitle = asText(info.subtitle);
    }
  } catch {
    // the defaults stay
  }
  try {
    const version = await appVersion();
    document.title = `${brand.title} v${version}`;
  } catch {
    document.title = brand.title;
  }
}
